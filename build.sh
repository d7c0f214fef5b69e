#!/usr/bin/env bash
# Builds everything (the Linux build, kovsim, KOVDOS.EXE and its release build)
# and then:
#   ./build.sh demo   updates the built-in demo board with a newer BIOS image, in
#                     kovsim; the build's own output goes to build/build.log and
#                     is shown only when a step fails
#   ./build.sh test   runs every test
#   ./build.sh        only builds
# First, on Debian, the packages of .ci/packages that are not installed are
# installed (apt-get, as root), or named with the command that installs them.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build="${KOVDOS_BUILD_DIR:-$top/build}"
jobs="${KOVDOS_JOBS:-$(nproc)}"
mode="${1:-build}"
case "$mode" in
  build|demo|test) ;;
  *) echo "usage: $0 [build|demo|test]" >&2; exit 2 ;;
esac

mkdir -p "$build"
log="$build/build.log"  # demo mode; otherwise only the configure step's report
: >"$log"

# Runs a step of the set-up. In demo mode its output goes to the log and is
# shown only when the step fails; otherwise it goes to the terminal.
step() {
  if [ "$mode" != demo ]; then
    "$@"
    return
  fi
  local from
  from=$(wc -l <"$log")
  echo "== $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "build.sh: this step failed: $*" >&2
    tail -n +"$((from + 1))" "$log" >&2
    echo "build.sh: the whole log is $log" >&2
    exit 1
  fi
}

# The packages of .ci/packages that dpkg does not list as installed.
missing_packages() {
  local line pkg
  while IFS= read -r line || [ -n "$line" ]; do
    pkg=${line%%#*}
    pkg=${pkg//[[:space:]]/}
    [ -n "$pkg" ] || continue
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
      echo "$pkg"
    fi
  done <"$top/.ci/packages"
}

install_missing_packages() {
  if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "build.sh: not a Debian system: install the equivalents of .ci/packages yourself" >&2
    return
  fi
  local missing
  missing=$(missing_packages | tr '\n' ' ')
  missing=${missing% }
  [ -n "$missing" ] || return 0
  echo "build.sh: these Debian packages are missing: $missing" >&2
  local install="apt-get install -y --no-install-recommends $missing"
  if [ "$(id -u)" != 0 ]; then
    echo "build.sh: install them as root, then run ./build.sh $mode again:" >&2
    echo "    apt-get update && $install" >&2
    exit 1
  fi
  echo "build.sh: installing them: apt-get update && $install" >&2
  export DEBIAN_FRONTEND=noninteractive
  step apt-get -q update
  # shellcheck disable=SC2086  # one word per package
  step apt-get -q install -y --no-install-recommends $missing
  local still
  still=$(missing_packages | tr '\n' ' ')
  if [ -n "$still" ]; then
    echo "build.sh: still not installed after apt-get: $still" >&2
    exit 1
  fi
}

install_missing_packages

configure() { cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVDOS_WERROR=ON; }
if [ "$mode" = demo ]; then
  echo "build.sh: building with $jobs jobs (KOVDOS_JOBS); log: $log" >&2
  step configure
else
  configure >>"$log"
fi
step cmake --build "$build" -j "$jobs"

case "$mode" in
  demo)
    demo="$build/demo"
    mkdir -p "$demo"
    cd "$demo"
    kovsim="$build/kovsim"
    "$kovsim" make-rom DEMO.ROM
    echo "== kovsim -- /iDEMO.ROM  (in $demo)" >&2
    status=0
    "$kovsim" --flash-out flash-after.bin --map update-map.svg -- /iDEMO.ROM || status=$?
    echo >&2
    echo "== exit code $status; flash contents: $demo/flash-after.bin; block map: $demo/update-map.svg" >&2
    exit "$status"
    ;;
  test)
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
esac
