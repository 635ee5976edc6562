#!/usr/bin/env bash
# Recovering 2 GiB of files against copying the same bytes with `cat` and
# hashing the copies with `openssl dgst -sha256`, in one run. Prints both
# times and the ratio ours / theirs (goal: at most 1.0).
#
#   bash bench/recover/recover_vs_cat_openssl.sh [path/to/relvane-cli] [runs]
#
# Ours is the whole `relvane-cli recover IMAGE --to DEST`: quick scan, copy
# out of the image in 1 MiB chunks with the SHA-256 taken from the same
# buffer, and the report. Theirs is, per file, `cat` from the original into
# the destination and `openssl dgst -sha256` of the copy. The FAT32 image of
# 64 files of 32 MiB (random bytes) and the originals are built once in
# bench/out/ (git-ignored); delete them to rebuild.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="${1:-}"
runs="${2:-3}"
if [ -z "$cli" ]; then
  cmake --preset dev -S "$root" >/dev/null
  cmake --build "$root/build/dev" --target relvane-cli >/dev/null
  cli="$root/build/dev/src/cli/relvane-cli"
fi
for p in mkfs.fat mcopy openssl; do
  command -v "$p" >/dev/null || { echo "$p is not installed: run tools/setup.sh" >&2; exit 1; }
done

out="$root/bench/out"
image="$out/fat32_2gib_files.img"
originals="$out/recover_originals"
mkdir -p "$out"
if [ ! -f "$image" ] || [ ! -d "$originals" ]; then
  echo "Building $image (once; a minute or two)..." >&2
  rm -rf "$originals" "$image.tmp"
  mkdir -p "$originals"
  for i in $(seq -w 1 64); do
    openssl rand -out "$originals/MVI_00$i.MP4" $((32 * 1024 * 1024))
  done
  # 32 KiB clusters, as on a large camera card; room for 2 GiB of files.
  mkfs.fat -C -F 32 -s 64 -n BENCH "$image.tmp" $((2200 * 1024)) >/dev/null
  MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mmd -i "$image.tmp" ::/DCIM
  MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -i "$image.tmp" "$originals"/* ::/DCIM/
  mv "$image.tmp" "$image"
fi

scratch="$(mktemp -d "$out/recover_run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

ours() {
  "$cli" recover "$image" --to "$scratch/ours" >/dev/null
}

theirs() {
  mkdir -p "$scratch/theirs"
  for f in "$originals"/*; do
    cat "$f" >"$scratch/theirs/${f##*/}"
    openssl dgst -sha256 "$scratch/theirs/${f##*/}"
  done >/dev/null
}

# Best of several runs after one warm-up each, so both read from the page
# cache; the previous run's copies are removed outside the timing.
time_best() {
  local best="" t0 t1 elapsed
  rm -rf "$scratch/ours" "$scratch/theirs"
  "$@"
  for _ in $(seq "$runs"); do
    rm -rf "$scratch/ours" "$scratch/theirs"
    sync
    t0=$(date +%s%N)
    "$@"
    t1=$(date +%s%N)
    elapsed=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  echo "$best"
}

theirs_us=$(time_best theirs)
ours_us=$(time_best ours)

saved=$(find "$scratch/ours" -type f -name '*.MP4' | wc -l)
bytes=$(du -cb "$originals"/* | tail -n 1 | cut -f1)
[ "$saved" -eq 64 ] || { echo "relvane-cli saved $saved files, expected 64" >&2; exit 1; }
cmp -s "$originals/MVI_0001.MP4" "$scratch/ours/Existing files/DCIM/MVI_0001.MP4" ||
  { echo "a recovered file differs from its original" >&2; exit 1; }

echo "files: 64, bytes: $bytes"
echo "cat + openssl dgst -sha256: $(awk -v t="$theirs_us" 'BEGIN{printf "%.3f s", t/1e6}')"
echo "relvane-cli recover:        $(awk -v t="$ours_us" 'BEGIN{printf "%.3f s", t/1e6}')"
echo "ratio (ours / theirs):      $(awk -v a="$ours_us" -v b="$theirs_us" 'BEGIN{printf "%.2f", a/b}')  (goal: at most 1.0)"
