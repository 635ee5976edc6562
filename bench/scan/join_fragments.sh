#!/usr/bin/env bash
# The piece search that joins fragmented deleted files, on one core:
#   1. seconds per photo and per video: a quick scan (taskset -c 0) of small
#      FAT32 cards, each holding one deleted file in pieces (the search is
#      nearly all of such a scan; goal: at most 2 s per JPEG, 5 s per video);
#   2. the deep scan of a 4 GiB FAT32 card holding 50 deleted photos in 2 to
#      5 pieces each, against the same card without them (goal: at least a
#      third of its speed);
#   3. carved photos on quick-formatted cards: the 12 MP photo in 2 pieces
#      around another photo and in 3 around two (the deep scan's time and the
#      photo's label), and a 3 GiB card (32 KiB clusters) of 40 photos whose
#      second halves were written over by other photos' data, each a JPEG
#      start no joining mends, against the same card with the photos whole;
#   4. a 1 GiB card of 400 photos, each in one piece, all deleted, and the
#      same card quick-formatted: the deep scan against the quick scan and
#      against the same card with the photos live (whole photos should cost
#      the deep scan no decoding).
# Cards are made by mkfs.fat and mtools with first-free allocation
# (tests/scan/tools), kept in bench/out/ (git-ignored).
#
#   [SECTIONS=1234] [BENCH_CORE=0] bash bench/scan/join_fragments.sh [path/to/relvane-cli] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="$(realpath "${1:-$root/build/ci/src/cli/relvane-cli}")"
runs="${2:-3}"
sections="${SECTIONS:-1234}"
tools="$root/tests/scan/tools"
out="$root/bench/out/join"
mkdir -p "$out"
export MTOOLS_SKIP_CHECK=1

best() {  # best wall time of $runs runs, in seconds
  local best="" t0 t1 elapsed
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    taskset -c "${BENCH_CORE:-0}" "$@" >/dev/null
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
  [[ $sections == *1* ]] || break
  set -- $spec
  card="card_${1%.*}_$2"
  if [ ! -f "$card/card.img" ]; then
    mkdir -p "$card"
    python3 "$tools/fragment_card.py" "$card" 32 "pieces:$2" "$1" >/dev/null
  fi
  label=$("$cli" scan "$card/card.img" | awk -F'\t' '/arget/ { print $4 }')
  echo "$1 ($(du -h "$1" | cut -f1)) in $2 pieces: $(best "$cli" scan "$card/card.img") s ($label)"
done

# 2. A 4 GiB card (random bytes where nothing was written, as on a used
# card) with 50 photos written in pieces: once with the photos live, once
# with them deleted (the same bytes; only their entries differ).
make_big() {
  local img=big_with.img i g
  rm -f "$img.tmp"
  truncate -s 4G "$img.tmp"
  mkfs.fat -F 32 -s 8 -S 512 -n CARD "$img.tmp" >/dev/null
  head -c $((4096 - 8))M /dev/urandom | dd of="$img.tmp" bs=1M seek=8 conv=notrunc status=none
  mkfs.fat -F 32 -s 8 -S 512 -n CARD "$img.tmp" >/dev/null  # a fresh table over the old bytes
  for s in 1 2 3 4 5; do
    [ -f "p$s.jpg" ] || convert -seed "$s" -size 1600x1200 plasma:fractal -quality 92 "p$s.jpg"
  done
  head -c 200K /dev/urandom > gap
  head -c 12K /dev/urandom > between
  mmd -i "$img.tmp" ::DCIM
  for i in $(seq 1 50); do
    # Each round in folders of its own, so that no later file takes a
    # deleted entry's place.
    mmd -i "$img.tmp" "::r$i"
    for g in 1 2 3 4; do
      mcopy -i "$img.tmp" gap "::r$i/g$g"
      mcopy -i "$img.tmp" between "::r$i/b$g"
    done
    mdel -i "$img.tmp" "::r$i/g1" "::r$i/g2" "::r$i/g3" "::r$i/g4"
    python3 -c "
import struct; f = open('$img.tmp', 'r+b'); f.seek(512 + 492); f.write(struct.pack('<I', 2))"
    mcopy -i "$img.tmp" "p$(( i % 5 + 1 )).jpg" "::DCIM/t$i.jpg"
  done
  # The files between the pieces go later (the even ones stay, as walls).
  for i in $(seq 1 50); do mdel -i "$img.tmp" "::r$i/b1" "::r$i/b3"; done
  cp --sparse=always "$img.tmp" big_without.img
  for i in $(seq 1 50); do mdel -i "$img.tmp" "::DCIM/t$i.jpg"; done
  mv "$img.tmp" "$img"
}
if [[ $sections == *2* ]]; then
[ -f big_with.img ] && [ -f big_without.img ] || make_big
bytes=$(stat -c %s big_with.img)
cat big_with.img big_without.img > /dev/null
joined=$("$cli" scan big_with.img | grep -c 'jpg.*Deleted.*Good' || true)
t_with=$(best "$cli" scan --deep big_with.img)
t_without=$(best "$cli" scan --deep big_without.img)
awk -v b="$bytes" -v w="$t_with" -v wo="$t_without" -v j="$joined" 'BEGIN {
  printf "deep scan, 4 GiB: with 50 fragmented deleted photos %.2f s (%.0f MB/s; %d joined, Good), without %.2f s (%.0f MB/s): %.2f of the speed\n",
    w, b / w / 1e6, j, wo, b / wo / 1e6, wo / w }'
fi

# 3. Carved photos around others, and starts that cannot be joined.
if [[ $sections == *3* ]]; then
for s in 1 2 3 4 5; do
  [ -f "p$s.jpg" ] || convert -seed "$s" -size 1600x1200 plasma:fractal -quality 92 "p$s.jpg"
done
for n in 1 2; do
  card="card_around_$n"
  if [ ! -f "$card/card.img" ]; then
    mkdir -p "$card"
    others="p1.jpg"; [ "$n" = 2 ] && others="p1.jpg p2.jpg"
    python3 "$tools/fragment_card.py" "$card" 32 around+format photo.jpg $others >/dev/null
  fi
  want=$(sha256sum photo.jpg | cut -d' ' -f1)
  rm -rf "$card/out"
  "$cli" recover --deep "$card/card.img" --to "$card/out" >/dev/null 2>&1 || true
  label=$(grep -h ",$want," "$card"/out/*.csv | awk -F, '{ print $4 " (" $5 ")" }' | tr -d '"' || true)
  echo "carved photo.jpg around $n photo(s), quick-formatted: deep scan $(best "$cli" scan --deep "$card/card.img") s (${label:-not recovered})"
done

make_broken() {  # broken.img: 40 photos, each second half written over; whole.img: the same photos whole
  local img=whole.img i
  rm -f "$img"
  truncate -s 3G "$img"
  mkfs.fat -F 32 -s 64 -S 512 -n CARD "$img" >/dev/null
  for i in $(seq 1 40); do mcopy -i "$img" "p$(( i % 5 + 1 )).jpg" "::p$i.jpg"; done
  cp "$img" broken.img
  for i in $(seq 1 40); do
    mshowfat -i "$img" "::p$i.jpg"
  done | python3 -c "
import re, struct, sys
img = open('broken.img', 'r+b')
b = img.read(512)
bps, spc, res, nfats = struct.unpack_from('<HBHB', b, 11)
fatsz = struct.unpack_from('<I', b, 36)[0]
data = (res + nfats * fatsz) * bps
bpc = bps * spc
donor = open('p3.jpg', 'rb').read()
for line in sys.stdin:
    clusters = [c for a, z in re.findall(r'<(\d+)-(\d+)>', line) for c in range(int(a), int(z) + 1)]
    if len(clusters) < 4:
        continue
    for k, c in enumerate(clusters[len(clusters) // 2:]):  # written over by the middle of another photo
        img.seek(data + (c - 2) * bpc)
        at = len(donor) // 3 + k * bpc
        img.write(donor[at:at + bpc].ljust(bpc, b'\\0'))
"
  mkfs.fat -F 32 -s 64 -S 512 -n CARD "$img" >/dev/null
  mkfs.fat -F 32 -s 64 -S 512 -n CARD broken.img >/dev/null
}
[ -f broken.img ] && [ -f whole.img ] || make_broken
t_broken=$(best "$cli" scan --deep broken.img)
t_whole=$(best "$cli" scan --deep whole.img)
echo "deep scan, 3 GiB, 40 photos quick-formatted: second halves written over $t_broken s, whole $t_whole s"
fi

# 4. Whole photos, deleted or after a quick format.
[[ $sections == *4* ]] || exit 0
for s in 1 2 3 4 5; do
  [ -f "p$s.jpg" ] || convert -seed "$s" -size 1600x1200 plasma:fractal -quality 92 "p$s.jpg"
done
if [ ! -f deleted_whole.img ] || [ ! -f live_whole.img ] || [ ! -f formatted_whole.img ]; then
  rm -f live_whole.img
  truncate -s 1G live_whole.img
  mkfs.fat -F 32 -s 8 -S 512 -n CARD live_whole.img >/dev/null
  mmd -i live_whole.img ::DCIM
  for i in $(seq 1 400); do cp "p$(( i % 5 + 1 )).jpg" "IMG_$i.JPG"; done
  mcopy -i live_whole.img IMG_*.JPG ::DCIM/
  rm -f IMG_*.JPG
  cp live_whole.img deleted_whole.img
  mdel -i deleted_whole.img '::DCIM/*'
  cp live_whole.img formatted_whole.img
  mkfs.fat -F 32 -s 8 -S 512 -n CARD formatted_whole.img >/dev/null
fi
bytes=$(stat -c %s live_whole.img)
cat live_whole.img deleted_whole.img formatted_whole.img > /dev/null
t_live=$(best "$cli" scan --deep live_whole.img)
t_quick=$(best "$cli" scan deleted_whole.img)
t_deleted=$(best "$cli" scan --deep deleted_whole.img)
t_formatted=$(best "$cli" scan --deep formatted_whole.img)
awk -v b="$bytes" -v l="$t_live" -v q="$t_quick" -v d="$t_deleted" -v f="$t_formatted" 'BEGIN {
  printf "deep scan, 1 GiB, 400 whole photos: live %.2f s, deleted %.2f s (%.0f MB/s; quick scan %.2f s), quick-formatted %.2f s (%.0f MB/s)\n",
    l, d, b / d / 1e6, q, f, b / f / 1e6 }'
