#!/usr/bin/env bash
# What verifying costs a recovery: `relvane-cli recover` of a camera card
# with and without --no-verify, in one run, and the JPEG verifier's speed
# per core. Prints both times, the ratio (goal: at most 1.3) and the MB/s
# (goal: at least 50); then the same two recoveries with the image read at
# card speed and at a disk's speed (libpaced_read.so), where verifying
# should hide behind the reads. Beside each wall time, the processor time it
# used: on a machine that other work shares, the wall times grow and the
# processor times do not.
#
# From the page cache the copy runs at memory speed and the full decode of
# every photo sets the time: the ratio there is the decoders' speed against
# memcpy's, not the overlap's.
#
#   bash bench/recover/verify_overhead.sh [build dir] [photos] [videos] [runs] [card MB/s] [disk MB/s]
#
# The card: FAT32 holding {photos} camera-like JPEGs of
# 20 to 24 megapixels and 4 to 6 MB (ImageMagick, 4:2:2, with EXIF and a
# thumbnail written by exiftool; four different pictures, hard-linked under
# the photo names) and {videos} MP4s (ffmpeg). The target scenario is 2,000
# photos and 20 videos; the defaults (200 and 2) fit a small machine. Built
# once in bench/out/ (git-ignored); delete it to rebuild.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
photos="${2:-200}"
videos="${3:-2}"
runs="${4:-3}"
card_mbps="${5:-40}"
disk_mbps="${6:-200}"
cli="$build/src/cli/relvane-cli"
speed="$build/bench/carve/verify_speed"
paced="$build/bench/recover/libpaced_read.so"
[ -x "$cli" ] && [ -x "$speed" ] && [ -f "$paced" ] ||
  { echo "build relvane-cli, verify_speed and paced_read in $build first" >&2; exit 1; }
for p in mkfs.fat mcopy convert exiftool ffmpeg; do
  command -v "$p" >/dev/null || { echo "$p is not installed: run tools/setup.sh" >&2; exit 1; }
done

out="$root/bench/out/verify_${photos}_${videos}"
image="$out/card.img"
if [ ! -f "$image" ]; then
  echo "Building $image (once; a few minutes)..." >&2
  rm -rf "$out/originals" "$image.tmp"
  mkdir -p "$out/base" "$out/originals"
  for k in 1 2 3 4; do
    [ -f "$out/base/photo$k.jpg" ] && continue
    convert -seed "$k" -size 1500x1000 plasma: -resize "$((5600 + 100 * k))x$((3700 + 100 * k))!" \
      -attenuate 0.15 +noise Gaussian -sampling-factor 2x1 -quality 92 "$out/base/photo$k.jpg"
    convert -seed "$k" -size 160x120 plasma: "$out/base/thumb$k.jpg"
    exiftool -q -overwrite_original -Make=Canon "-Model=Canon EOS R6" -DateTimeOriginal="2024:03:05 07:08:09" \
      -ExposureTime=1/250 -FNumber=5.6 -ISO=400 "-ThumbnailImage<=$out/base/thumb$k.jpg" "$out/base/photo$k.jpg"
  done
  for i in $(seq 1 "$photos"); do
    ln "$out/base/photo$(( (i - 1) % 4 + 1 )).jpg" "$out/originals/$(printf 'IMG_%04d.JPG' "$i")"
  done
  for i in $(seq 1 "$videos"); do
    ffmpeg -v error -nostdin -y -f lavfi -i "testsrc2=d=20:s=1920x1080:r=30" -f lavfi -i "sine=d=20" \
      -c:v mpeg4 -q:v 4 -c:a aac "$out/originals/$(printf 'MVI_%04d.MP4' "$i")"
  done
  bytes=$(du -cblL "$out"/originals/* | tail -n 1 | cut -f1)
  # 32 KiB clusters as on a large camera card, 4 KiB on a small one (FAT32
  # needs at least 65,525 clusters).
  kib=$(( bytes / 1024 + 128 * 1024 ))
  sectors=8
  [ "$kib" -lt $(( 4 * 1024 * 1024 )) ] || sectors=64
  mkfs.fat -C -F 32 -s "$sectors" -n BENCH "$image.tmp" "$kib" >/dev/null
  MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mmd -i "$image.tmp" ::/DCIM
  MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mmd -i "$image.tmp" ::/DCIM/100CANON
  MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -i "$image.tmp" "$out"/originals/* ::/DCIM/100CANON/
  mv "$image.tmp" "$image"
fi

scratch="$(mktemp -d "$out/run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Best of several runs after one warm-up, so that both read from the page
# cache; the previous run's copies are removed outside the timing. Prints
# the wall and processor seconds of the best run.
time_best() {
  local best="" cpu="" line
  rm -rf "$scratch/to"
  "$cli" recover "$image" --to "$scratch/to" "$@" >/dev/null
  for _ in $(seq "$runs"); do
    line=$(time_one "$@")
    if [ -z "$best" ] || awk -v a="${line% *}" -v b="$best" 'BEGIN{exit !(a < b)}'; then
      best=${line% *}
      cpu=${line#* }
    fi
  done
  echo "$best $cpu"
}

# One recovery: "wall processor" in seconds.
time_one() {
  local TIMEFORMAT='%R %U %S' t
  rm -rf "$scratch/to"
  sync
  t=$( { time "$cli" recover "$image" --to "$scratch/to" "$@" >/dev/null 2>&1; } 2>&1 )
  awk -v t="$t" 'BEGIN{split(t, f, " "); printf "%.3f %.3f", f[1], f[2] + f[3]}'
}

# At a given speed (MB/s, then the recover options): one run each, reads of
# the image paced by the preload.
time_paced() {
  local mbps=$1
  shift
  RELVANE_PACE_FILE="$image" RELVANE_PACE_MBPS="$mbps" LD_PRELOAD="$paced" time_one "$@"
}

plain=$(time_best --no-verify)
verifying=$(time_best)
report=$(ls "$scratch"/to/Relvane\ report\ *.csv)
# The Verified column's values, quoted, with more columns after it.
verified=$(grep -c ',"verified",' "$report" || true)
damaged=$(grep -c ',"damaged: ' "$report" || true)
paced_plain=$(time_paced "$card_mbps" --no-verify)
paced_verifying=$(time_paced "$card_mbps")
disk_plain=$(time_paced "$disk_mbps" --no-verify)
disk_verifying=$(time_paced "$disk_mbps")

bytes=$(du -cblL "$out"/originals/* | tail -n 1 | cut -f1)
shown() { awk -v w="${1% *}" -v c="${1#* }" 'BEGIN{printf "%.3f s (%.1f s of processor time)", w, c}'; }
ratio() { awk -v a="${1% *}" -v b="${2% *}" 'BEGIN{printf "%.2f", a/b}'; }
echo "card: $photos photos, $videos videos, $bytes bytes; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "report: $verified verified, $damaged damaged"
echo "from the page cache:"
echo "  recover --no-verify: $(shown "$plain")"
echo "  recover (verifying): $(shown "$verifying")"
echo "  ratio: $(ratio "$verifying" "$plain")  (goal: at most 1.3)"
echo "at $card_mbps MB/s:"
echo "  recover --no-verify: $(shown "$paced_plain")"
echo "  recover (verifying): $(shown "$paced_verifying")"
echo "  ratio: $(ratio "$paced_verifying" "$paced_plain")  (goal: at most 1.3)"
echo "at $disk_mbps MB/s:"
echo "  recover --no-verify: $(shown "$disk_plain")"
echo "  recover (verifying): $(shown "$disk_verifying")"
echo "  ratio: $(ratio "$disk_verifying" "$disk_plain")  (goal: at most 1.3)"
"$speed" "$out"/base/photo*.jpg | sed 's/^/JPEG verifier: /'
echo "(goal: at least 50 MB/s per core)"
