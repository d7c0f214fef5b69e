#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in their own
# build folder, seeds each from the ROM builder and runs each for a short time.
#   fuzz/run.sh [seconds per target, default 20] [build folder, default build-fuzz]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${2:-"$root/build-fuzz"}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVDOS_BUILD_DOS=OFF -DKOVDOS_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers

status=0
for target in fuzz_main_checksum fuzz_boot_block fuzz_rom_info; do
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  KOVDOS_FUZZ_WRITE_SEEDS="$corpus" "$build/fuzz/$target"
  echo "== $target ($seconds s)"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" "$corpus" >"$build/$target.log" 2>&1; then
    echo "$target failed; see $build/$target.log and $build/fuzz-artifacts/"
    tail -n 40 "$build/$target.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$build/$target.log" || true
  fi
done
exit $status
