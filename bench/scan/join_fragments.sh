#!/usr/bin/env bash
# The piece search that joins fragmented deleted files, on one core:
#   1. seconds per photo and per video: a quick scan (taskset -c 0) of small
#      FAT32 cards, each holding one deleted file in pieces (the search is
#      nearly all of such a scan; goal: at most 2 s per JPEG, 5 s per video);
#   2. the deep scan of a 4 GiB FAT32 card holding 50 deleted photos in 2 to
#      5 pieces each, against the same card without them (goal: at least a
#      third of its speed).
# Cards are made by mkfs.fat and mtools with first-free allocation
# (tests/scan/tools), kept in bench/out/ (git-ignored).
#
#   bash bench/scan/join_fragments.sh [path/to/relvane-cli] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="${1:-$root/build/ci/src/cli/relvane-cli}"
runs="${2:-3}"
tools="$root/tests/scan/tools"
out="$root/bench/out/join"
mkdir -p "$out"
export MTOOLS_SKIP_CHECK=1

best() {  # best wall time of $runs runs, in seconds
  local best="" t0 t1 elapsed
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    taskset -c 0 "$@" >/dev/null
    t1=$(date +%s%N)
    elapsed=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  awk -v ms="$best" 'BEGIN { printf "%.2f", ms / 1000 }'
}

# 1. One file per card.
cd "$out"
[ -f photo.jpg ] || convert -seed 11 -size 4000x3000 plasma:fractal -quality 92 photo.jpg  # a 12 MP photo
[ -f clip.mp4 ] || ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t \
  -f lavfi -i sine=frequency=440 -t 20 -c:v libx264 -preset veryfast -b:v 8000k -pix_fmt yuv420p -c:a aac \
  -shortest clip.mp4
for spec in "photo.jpg 2" "photo.jpg 8" "clip.mp4 2" "clip.mp4 8"; do
  set -- $spec
  card="card_${1%.*}_$2"
  if [ ! -f "$card/card.img" ]; then
    mkdir -p "$card"
    python3 "$tools/fragment_card.py" "$card" 32 "pieces:$2" "$1" >/dev/null
  fi
  label=$("$cli" scan "$card/card.img" | awk -F'\t' '/arget/ { print $4 }')
  echo "$1 ($(du -h "$1" | cut -f1)) in $2 pieces: $(best "$cli" scan "$card/card.img") s ($label)"
done

# 2. A 4 GiB card with and without 50 fragmented deleted photos.
make_big() {  # make_big IMAGE WITH_TARGETS
  local img=$1 with=$2 i g
  rm -f "$img.tmp"
  truncate -s 4G "$img.tmp"
  mkfs.fat -F 32 -s 8 -S 512 -n CARD "$img.tmp" >/dev/null
  for s in 1 2 3 4 5; do
    [ -f "p$s.jpg" ] || convert -seed "$s" -size 1600x1200 plasma:fractal -quality 92 "p$s.jpg"
  done
  head -c 200K /dev/urandom > gap
  head -c 12K /dev/urandom > between
  for i in $(seq 1 50); do
    for g in 1 2 3 4; do
      mcopy -i "$img.tmp" gap "::g${i}_$g"
      mcopy -i "$img.tmp" between "::b${i}_$g"
    done
    mdel -i "$img.tmp" "::g${i}_1" "::g${i}_2" "::g${i}_3" "::g${i}_4"
    python3 -c "
import struct; f = open('$img.tmp', 'r+b'); f.seek(512 + 492); f.write(struct.pack('<I', 2))"
    if [ "$with" = 1 ]; then
      mcopy -i "$img.tmp" "p$(( i % 5 + 1 )).jpg" "::t$i.jpg"
      mdel -i "$img.tmp" "::t$i.jpg"
    else
      # the same space taken by a file that stays
      mcopy -i "$img.tmp" gap "::k${i}_1"; mcopy -i "$img.tmp" gap "::k${i}_2"
    fi
    mdel -i "$img.tmp" "::b${i}_1" "::b${i}_3"
  done
  mv "$img.tmp" "$img"
}
[ -f big_with.img ] || make_big big_with.img 1
[ -f big_without.img ] || make_big big_without.img 0
bytes=$(stat -c %s big_with.img)
cat big_with.img big_without.img > /dev/null
joined=$("$cli" scan --deep big_with.img | grep -c 'Good' || true)
t_with=$(best "$cli" scan --deep big_with.img)
t_without=$(best "$cli" scan --deep big_without.img)
awk -v b="$bytes" -v w="$t_with" -v wo="$t_without" -v j="$joined" 'BEGIN {
  printf "deep scan, 4 GiB: with 50 fragmented deleted photos %.2f s (%.0f MB/s, %d files Good), without %.2f s (%.0f MB/s): %.2f of the speed\n",
    w, b / w / 1e6, j, wo, b / wo / 1e6, wo / w }'
