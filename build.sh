#!/usr/bin/env bash
# Builds everything (the Linux build, kovsim and KOVDOS.EXE) and then:
#   ./build.sh demo   updates the built-in demo board with a newer BIOS image, in kovsim
#   ./build.sh test   runs every test
#   ./build.sh        only builds
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build="${KOVDOS_BUILD_DIR:-$top/build}"
jobs="${KOVDOS_JOBS:-$(nproc)}"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

case "${1:-build}" in
  demo)
    demo="$build/demo"
    mkdir -p "$demo"
    kovsim="$build/tools/kovsim/kovsim"
    "$kovsim" make-rom "$demo/DEMO.ROM"
    echo "== kovsim -- /iDEMO.ROM  (disk: $demo)" >&2
    cd "$demo"
    status=0
    "$kovsim" --disk "$demo" --flash-out "$demo/flash-after.bin" --map "$demo/update-map.svg" -- /iDEMO.ROM || status=$?
    echo >&2
    echo "== exit code $status; flash contents: $demo/flash-after.bin; block map: $demo/update-map.svg" >&2
    exit "$status"
    ;;
  test)
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
  build) ;;
  *) echo "usage: $0 [build|demo|test]" >&2; exit 2 ;;
esac
