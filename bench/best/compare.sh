#!/usr/bin/env bash
# Sizes, make times and peak memory of the reference encoder, the best
# encoder (--best) and the peers (xdelta3 -e -9 -S djw, zstd -19 --long=24
# --patch-from) on every pair that make_pairs.py wrote into DIR.
# Usage: bench/best/compare.sh BUILD_DIR PAIRS_DIR [NAME...]
# Prints one row per pair: name, old+new bytes, then size / seconds / peak
# MiB for each tool. Every --best patch is also applied with lzpatch and
# compared with the new file.
set -euo pipefail
build=$(realpath "$1")
pairs=$(realpath "$2")
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
make=$build/programs/lzpatch-make
apply=$build/programs/lzpatch

measure() {  # out-file cmd...: prints "size seconds peak_mib"
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { echo "FAIL"; cat "$tmp/err" >&2; return; }
  read -r secs kib <"$tmp/time"
  echo "$(stat -c %s "$out") $secs $((kib / 1024))"
}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$pairs"/*.old; do names+=("$(basename "$f" .old)"); done
fi
printf "%-14s %11s | %-24s | %-24s | %-24s | %-24s\n" pair bytes reference best xdelta3-9-djw zstd-19-long24
for name in "${names[@]}"; do
  old=$pairs/$name.old
  new=$pairs/$name.new
  total=$(($(stat -c %s "$old") + $(stat -c %s "$new")))
  cd "$tmp"
  if [ "$total" -le $((16777216 - 8192 + 128)) ]; then
    ref=$(measure "$tmp/ref.p" "$make" -q -f --seed 1 "$old" "$new" "$tmp/ref.p")
  else
    ref="-"
  fi
  best=$(measure "$tmp/best.p" "$make" -q -f --best --seed 1 "$old" "$new" "$tmp/best.p")
  "$apply" "$old" "$tmp/best.p" "$tmp/out" && cmp -s "$tmp/out" "$new" || best="$best APPLY-FAILED"
  xd=$(measure "$tmp/x.p" xdelta3 -e -9 -S djw -f -s "$old" "$new" "$tmp/x.p")
  zs=$(measure "$tmp/z.p" zstd -q -f -19 --long=24 --patch-from="$old" "$new" -o "$tmp/z.p")
  printf "%-14s %11s | %-24s | %-24s | %-24s | %-24s\n" "$name" "$total" "$ref" "$best" "$xd" "$zs"
done
