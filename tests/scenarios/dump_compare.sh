#!/usr/bin/env bash
# Records the whole scenario table and compares two recordings.
#
#   tests/scenarios/dump_compare.sh dump DIR [BUILD]   run every row on both engines (the scenario
#                                                     tests of BUILD, default ./build) and keep each
#                                                     engine's outputs under DIR/<row>/<engine>/
#   tests/scenarios/dump_compare.sh compare OLD NEW    byte-for-byte comparison of two recordings;
#                                                     exit status 0 when they are the same
#
# What a recording holds per row and engine (scenario_harness.cpp, KOVDOS_SCENARIO_DUMP):
# console.txt, stderr.txt (kovsim's own lines), status.json (ending, exit code, what was left
# behind, kovsim's summary of the run), flash.bin, machine.jsonl (the event log without the
# DOS, interrupt and XMS calls: firmware commands, port accesses, the firmware flag word, the
# stop) and disk/ (every file the run created or changed, in its folders).
#
# Typical use around a change:
#   tests/scenarios/dump_compare.sh dump /tmp/before
#   (change, rebuild)
#   tests/scenarios/dump_compare.sh dump /tmp/after
#   tests/scenarios/dump_compare.sh compare /tmp/before /tmp/after
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

usage() {
  sed -n '2,9p' "$0" >&2
  exit 2
}

case "${1:-}" in
  dump)
    [ $# -ge 2 ] || usage
    dir=$(mkdir -p "$2" && cd "$2" && pwd)
    build="${3:-$top/build}"
    rm -rf "${dir:?}"/*
    # A failing row is still recorded; the comparison is what counts here.
    KOVDOS_SCENARIO_DUMP="$dir" ctest --test-dir "$build" -R '^Table/ScenarioTest\.' \
      -j "${KOVDOS_JOBS:-6}" --output-on-failure >"$dir.ctest.log" 2>&1 || true
    tail -n 3 "$dir.ctest.log"
    rows=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | wc -l)
    echo "recorded $rows rows in $dir (ctest output: $dir.ctest.log)"
    ;;
  compare)
    [ $# -eq 3 ] || usage
    if diff -rq "$2" "$3"; then
      echo "the recordings are the same: $(find "$2" -mindepth 1 -maxdepth 1 -type d | wc -l) rows"
    else
      echo "the recordings differ (diff -r $2 $3 for the details)" >&2
      exit 1
    fi
    ;;
  *) usage ;;
esac
