#!/usr/bin/env bash
# Makes a folder of saved flashes for `kovsim fleet` (docs/performance.md):
#
#   bench/fleet_saves.sh DIR [COUNT [KOVSIM]]
#
# DIR/NEW.ROM, the demo board's newer image, and DIR/saves/ with COUNT
# (default 100) saves of the demo board's 512 KiB flash, each B001.ROM ...:
# of every ten, eight hold an older BIOS, each of its own fill, one the new
# image already, one the flash a failed update left (its write of 90000h
# refused). KOVSIM is the kovsim that makes them (default build/kovsim).
# Then, for instance:
#
#   /usr/bin/time -v build/kovsim fleet --image DIR/NEW.ROM DIR/saves
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
dir=$1
count=${2:-100}
top=$(cd "$(dirname "$0")/.." && pwd)
kovsim=${3:-$top/build/kovsim}
mkdir -p "$dir/saves"
dir=$(cd "$dir" && pwd)
"$kovsim" make-rom "$dir/NEW.ROM" >/dev/null 2>&1
# The flash a failed update leaves.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'name = "fails"\nfaults = [ { kind = "write_fail", address = 0x90000, count = 7 } ]\n' > "$work/fails.toml"
cp "$dir/NEW.ROM" "$work/NEW.ROM"
"$kovsim" --engine native --board "$work/fails.toml" --disk "$work" --flash-out "$work/left.bin" \
  -- /q /iNEW.ROM >/dev/null 2>&1 || true
for i in $(seq 1 "$count"); do
  save=$(printf '%s/saves/B%03d.ROM' "$dir" "$i")
  case $((i % 10)) in
    9) cp "$dir/NEW.ROM" "$save" ;;
    0) cp "$work/left.bin" "$save" ;;
    *) "$kovsim" make-rom --preset demo-old --seed "$i" "$save" >/dev/null 2>&1 ;;
  esac
done
echo "$count saves in $dir/saves, the image $dir/NEW.ROM"
