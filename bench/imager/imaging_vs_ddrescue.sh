#!/usr/bin/env bash
# CPU cost of imaging a healthy card: relvane-cli image --simulate (which ends
# with the image's SHA-256) against GNU ddrescue -c2048 followed by
# openssl dgst -sha256 of its image. Both read the same source file from the
# page cache; runs alternate so that both sides see the same machine state.
#
# Usage: imaging_vs_ddrescue.sh RELVANE_CLI [WORK_FOLDER] [SIZE_MIB] [ROUNDS]
# Prints CPU seconds (user + system) per GiB for each side and the ratio
# ours / theirs. Goal: at most 1.0.
set -euo pipefail

cli=${1:?usage: $0 RELVANE_CLI [WORK_FOLDER] [SIZE_MIB] [ROUNDS]}
work=${2:-/tmp}
size_mib=${3:-2048}
rounds=${4:-3}

for tool in ddrescue openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d "$work/relvane-bench.XXXXXX")
trap 'chmod -R u+w "$dir"; rm -rf "$dir"' EXIT
source="$dir/card.bin"
head -c $((size_mib * 1048576)) /dev/urandom >"$source"
cat "$source" >/dev/null  # into the page cache

# CPU seconds (user + system) of one command and its children.
cpu_seconds() {
  local TIMEFORMAT='%U %S' out
  out=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%.3f", $1 + $2 }' <<<"$out"
}

ours_total=0
theirs_total=0
for round in $(seq 1 "$rounds"); do
  rm -rf "$dir/ours" "$dir/theirs.img" "$dir/theirs.map"
  mkdir -p "$dir/ours"
  ours=$(cpu_seconds "$cli" image --simulate "$source" --into "$dir/ours")
  theirs=$(cpu_seconds bash -c 'ddrescue -q -c2048 "$1" "$2" "$3" && openssl dgst -sha256 "$2"' _ \
           "$source" "$dir/theirs.img" "$dir/theirs.map")
  chmod -R u+w "$dir/ours"
  echo "round $round: relvane ${ours}s, ddrescue+openssl ${theirs}s"
  ours_total=$(awk -v a="$ours_total" -v b="$ours" 'BEGIN { print a + b }')
  theirs_total=$(awk -v a="$theirs_total" -v b="$theirs" 'BEGIN { print a + b }')
done

awk -v o="$ours_total" -v t="$theirs_total" -v n="$rounds" -v mib="$size_mib" 'BEGIN {
  gib = mib / 1024 * n
  printf "relvane-cli image:          %.3f CPU s/GiB\n", o / gib
  printf "ddrescue -c2048 + openssl:  %.3f CPU s/GiB\n", t / gib
  printf "ratio (ours / theirs):      %.3f (goal: at most 1.0)\n", o / t
}'
