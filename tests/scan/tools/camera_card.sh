#!/usr/bin/env bash
# Builds a 300 MiB FAT32 camera-like card (4 KiB clusters, first-free allocation as cameras do) where a
# photo lands in 2 fragments and a video in 6, inside gaps left by earlier deletions; the files lying between
# their fragments are deleted later, and then the photo and the video are deleted too.
# Writes WORK/card.img, WORK/x.jpg and WORK/v.mp4 (the originals).
# Usage: bash camera_card.sh [WORK_DIR]      needs: dosfstools mtools imagemagick ffmpeg python3
set -euo pipefail
w=${1:-$(mktemp -d)}; mkdir -p "$w/fill"; cd "$w"
export MTOOLS_SKIP_CHECK=1
IMG=card.img
[ -f x.jpg ] || convert -seed 42 -size 1400x1000 plasma:fractal -quality 95 x.jpg
[ -f v.mp4 ] || ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=25,noise=alls=12:allf=t -f lavfi -i sine=frequency=440 \
  -t 12 -c:v libx264 -preset veryfast -b:v 1800k -maxrate 1800k -bufsize 900k -pix_fmt yuv420p -c:a aac -shortest v.mp4
rm -f $IMG; truncate -s 300M $IMG; mkfs.fat -F 32 -s 8 -S 512 -n CARD $IMG >/dev/null
first_free() { python3 -c "
import struct; f = open('$IMG', 'r+b'); f.seek(512 + 492); f.write(struct.pack('<I', 2))"; }  # FSInfo next-free = 2
rnd() { head -c $(( $2 * 1024 )) /dev/urandom > fill/$1; }
for s in 1 3 9; do [ -f fill/j0$s.jpg ] || convert -seed $s -size 900x700 plasma:fractal -quality 92 fill/j0$s.jpg; done
rnd r02 300; rnd r04 900; rnd r05 100; rnd r06 400; rnd r07 60; rnd r08 300; rnd r10 500; rnd r11 80; rnd r12 600; rnd r13 90; rnd r14 1024; rnd r15 200
for f in j01.jpg r02 j03.jpg r04 r05 r06 r07 r08 j09.jpg r10 r11 r12 r13 r14 r15; do mcopy -i $IMG fill/$f ::$f; done
mdel -i $IMG ::r02 ::r04 ::r06 ::r08 ::r10 ::r12 ::r14
first_free; mcopy -i $IMG x.jpg ::x.jpg
mcopy -i $IMG v.mp4 ::v.mp4
mdel -i $IMG ::j03.jpg ::r07 ::j09.jpg ::r11   # the files between the fragments go later
mdel -i $IMG ::x.jpg ::v.mp4                   # then the photo and the video
echo "card: $w/$IMG"
