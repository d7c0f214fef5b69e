#!/bin/sh
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in their own
# build folder and runs each in turn from its corpus in the repository
# (fuzz/corpus/<target>/) and the seeds its seed writer makes.
#
#   fuzz/run.sh [seconds per target, default 20] [build folder, default build-fuzz]
#       what CI runs: the inputs a run adds stay in the build folder
#   fuzz/run.sh --minutes N [build folder]
#       grows the corpora: N minutes per target, then each target's corpus in
#       the repository becomes the merge (-merge=1) of itself, the seeds and
#       what the run found, the smallest inputs that keep every feature; commit
#       fuzz/corpus/ afterwards
#
# After each target the folder its virtual PC had for drive C: must be gone,
# and once more after a target that dies at its first allocation.
# KOVDOS_JOBS limits the build's parallel jobs, as for build.sh.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
grow=0
if [ "${1:-}" = "--minutes" ]; then
  grow=1
  seconds=$((${2:?--minutes needs a number} * 60))
  shift 2
else
  seconds=${1:-20}
  [ $# -gt 0 ] && shift
fi
build=${1:-"$root/build-fuzz"}
jobs=${KOVDOS_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVDOS_BUILD_DOS=OFF -DKOVDOS_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$jobs"

# The longest input each target takes: image changes, raw tables, BIOS and XMS
# answers, tail and file.
max_len() {
  case $1 in
    fuzz_service_discovery) echo 131072 ;;
    fuzz_ext_mem) echo 32768 ;;
    fuzz_command_line) echo 4096 ;;
    *) echo 4096 ;;
  esac
}

# Whether the drive-C: folder that the target's log names is gone (the
# watchdog removes it a moment after the process ends, however it ended).
folder_gone() {
  dir=$(sed -n 's/^kovdos-fuzz: drive C: is //p' "$1" | head -n 1)
  [ -n "$dir" ] || return 0
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -e "$dir" ] || return 0
    sleep 0.2
  done
  echo "left behind: $dir"
  return 1
}

status=0
for target in fuzz_main_checksum fuzz_boot_block fuzz_rom_info fuzz_service_discovery fuzz_ext_mem fuzz_command_line; do
  corpus="$root/fuzz/corpus/$target"
  work="$build/fuzz-corpus/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$work" "$build/fuzz-artifacts"
  KOVDOS_FUZZ_WRITE_SEEDS="$work" "$build/fuzz/$target" 2>"$log.seeds" || { cat "$log.seeds"; exit 1; }
  echo "== $target ($seconds s)"
  # New inputs go to the first folder only: the repository's is read.
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$(max_len $target)" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$work" "$corpus" >"$log" 2>&1; then
    echo "$target failed; see $log and $build/fuzz-artifacts/"
    tail -n 40 "$log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::new_units_added" "$log" || true
  fi
  folder_gone "$log" || status=1
  if [ $grow = 1 ]; then
    merged="$build/fuzz-merge/$target"
    rm -rf "$merged"
    mkdir -p "$merged"
    "$build/fuzz/$target" -merge=1 -max_len="$(max_len $target)" "$merged" "$corpus" "$work" >"$log.merge" 2>&1
    before="$(ls "$corpus" | wc -l) inputs, $(cat "$corpus"/* 2>/dev/null | wc -c) bytes"
    find "$corpus" -type f -delete
    cp "$merged"/* "$corpus"/
    echo "corpus: $before -> $(ls "$corpus" | wc -l) inputs, $(cat "$corpus"/* | wc -c) bytes"
  fi
done

# A target that dies at once (its virtual PC's memory is over the limit)
# must leave nothing behind either.
log="$build/fuzz_command_line.died.log"
if "$build/fuzz/fuzz_command_line" -malloc_limit_mb=1 -runs=1 -artifact_prefix="$build/fuzz-artifacts/died-" \
    "$build/fuzz-corpus/fuzz_command_line" >"$log" 2>&1; then
  echo "fuzz_command_line did not stop at the malloc limit; see $log"
  status=1
fi
if ! grep -q "^kovdos-fuzz: drive C: is " "$log"; then
  echo "fuzz_command_line died before its virtual PC had a folder; see $log"
  status=1
fi
folder_gone "$log" || status=1
exit $status
