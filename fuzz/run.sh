#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in their own
# build folder, seeds each from its own seed writer and runs each for a short
# time.
#   fuzz/run.sh [seconds per target, default 20] [build folder, default build-fuzz]
# KOVDOS_JOBS limits the build's parallel jobs, as for build.sh.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${2:-"$root/build-fuzz"}
jobs=${KOVDOS_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVDOS_BUILD_DOS=OFF -DKOVDOS_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

status=0
for target in fuzz_main_checksum fuzz_boot_block fuzz_rom_info fuzz_service_discovery fuzz_ext_mem fuzz_command_line; do
  # The longest input each target takes (ROM images, raw tables, BIOS and XMS answers, tail and file).
  case $target in
    fuzz_service_discovery) max_len=131072 ;;
    fuzz_ext_mem) max_len=32768 ;;
    fuzz_command_line) max_len=4096 ;;
    *) max_len=262144 ;;
  esac
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  KOVDOS_FUZZ_WRITE_SEEDS="$corpus" "$build/fuzz/$target"
  echo "== $target ($seconds s)"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" >"$build/$target.log" 2>&1; then
    echo "$target failed; see $build/$target.log and $build/fuzz-artifacts/"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$target.log" || true
  fi
done
exit $status
