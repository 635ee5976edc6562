#!/usr/bin/env bash
# Carving a card of videos, sound, documents and archives (with some photos)
# against cat, PhotoRec and foremost on the same cached image, in one run.
# Prints MB/s for each and, per kind, how many of the files each tool
# recovered byte for byte.
#
#   bash bench/carve/carve_mixed_vs_photorec.sh [size-in-MiB]   (default 1024)
#
# Ours runs twice, as a user would: `relvane-cli scan --deep` (the deep
# scan alone) and `relvane-cli recover --deep` (the scan, then every file
# saved with its checksum and the report). PhotoRec and foremost always
# save what they find, all into the same folder, $RELVANE_BENCH_SAVE
# (default bench/out; relvane-cli refuses to save into a folder that is on
# no disk, such as tmpfs).
#
# The image and its files are built once in bench/out/ (git-ignored); delete
# bench/out/mixed_* to rebuild. RELVANE_BENCH_BUILD=build/ci uses that build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/bench/out"
size_mib="${1:-1024}"
image="$out/mixed_${size_mib}m.img"
listing="$out/mixed_${size_mib}m.sha256"
mkdir -p "$out"
source "$root/bench/carve/common.sh"
require_programs photorec foremost ffmpeg convert gs zip 7z sqlite3 soffice
build_cli
saves="${RELVANE_BENCH_SAVE:-$out}/mixed_saved"

if [ ! -f "$image" ]; then
  echo "Building $image (once; a few minutes)..." >&2
  base="$(mktemp -d)"
  trap 'rm -rf "$base"' EXIT
  (
    cd "$base"
    f="ffmpeg -v error -nostdin -y"
    $f -f lavfi -i testsrc=d=20:s=1280x720:r=25 -f lavfi -i sine=d=20 -c:v libx264 -c:a aac v1.mp4
    $f -f lavfi -i testsrc2=d=10:s=640x480:r=25 -f lavfi -i sine=d=10 -c:v mpeg4 -c:a aac -movflags +faststart v2.mp4
    $f -f lavfi -i testsrc2=d=6:s=640x480:r=25 -f lavfi -i sine=d=6 -c:v mjpeg -c:a pcm_s16le v3.mov
    $f -f lavfi -i testsrc=d=6:s=640x480:r=25 -f lavfi -i sine=d=6 -c:v mjpeg -c:a pcm_s16le v4.avi
    $f -f lavfi -i testsrc=d=10:s=1280x720:r=25 -f lavfi -i sine=d=10 -c:v libx264 -c:a ac3 \
      -f mpegts -mpegts_m2ts_mode 1 v5.mts
    $f -f lavfi -i sine=d=30 a1.wav
    $f -f lavfi -i sine=f=330:d=60 -c:a libmp3lame -id3v2_version 3 -metadata title=Bench a2.mp3
    $f -f lavfi -i sine=f=550:d=30 -c:a aac a3.m4a
    for i in 1 2 3; do convert -seed "$i" -size 2400x1600 plasma: -quality 92 "p$i.jpg"; done
    convert -seed 5 -size 1200x800 plasma: p4.heic
    gs -q -dNOSAFER -sDEVICE=pdfwrite -o d1.pdf viewjpeg.ps -c "(p1.jpg) viewJPEG"
    seq 1 200000 > numbers.txt
    zip -q -X d2.zip numbers.txt
    7z a -bd d3.7z numbers.txt > /dev/null
    sqlite3 d4.db "create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n
      where i < 20000) insert into t select i, printf('%0100d', i) from n;"
    bash "$root/tests/carve/make_office_files.sh" "$base/office"
    cp office/doc.docx d5.docx; cp office/sheet.xlsx d6.xlsx; cp office/doc.odt d7.odt
    cp office/doc.doc d8.doc; cp office/sheet.xls d9.xls; cp office/slides.pptx d10.pptx
    rm -rf office numbers.txt
  )
  python3 "$root/bench/carve/lay_files.py" "$base" "$image" "$listing" $((size_mib << 20)) 11
  rm -rf "$base"
fi

mb=$(( $(stat -c %s "$image") / 1000000 ))
cat "$image" > /dev/null  # into the page cache

# Per kind: how many of the files laid into the image appear byte for byte
# among the files under $1 (a file laid in several times counts each time).
per_kind() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{print $1}' | sort -u > "$out/found.sums"
  python3 - "$listing" "$out/found.sums" <<'PY'
import collections, sys
found = set(open(sys.argv[2]).read().split())
total, got = collections.Counter(), collections.Counter()
for line in open(sys.argv[1]):
    digest, kind, _ = line.split()
    total[kind] += 1
    got[kind] += digest in found
print("  ".join("%s %d/%d" % (k, got[k], total[k]) for k in sorted(total)),
      "| all %d/%d" % (sum(got.values()), sum(total.values())))
PY
}

run() {  # label, output dir (empty: none), command...
  local label=$1 dir=$2
  shift 2
  if [ -n "$dir" ]; then rm -rf "$dir"; mkdir -p "$dir"; fi
  local s
  s=$(timed_seconds "$@")
  eval "seconds_${label//[^a-z]/_}=$s"
  python3 -c "import sys; print('%-12s %7s s %7.0f MB/s' % (sys.argv[1], sys.argv[2], int(sys.argv[3]) / max(float(sys.argv[2]), 0.001)))" \
    "$label" "$s" "$mb"
  if [ -n "$dir" ]; then per_kind "$dir"; rm -rf "$dir"; fi
}

echo "image: $mb MB, $(wc -l < "$listing") files"
cd "$out"  # PhotoRec writes its log into the working folder
rm -rf "$saves"
mkdir -p "$saves"
trap 'rm -rf "$saves"' EXIT
run cat "" sh -c "cat '$image' > /dev/null"
run ours-scan "" "$cli" scan --deep "$image"
run ours-save "$saves/ours" "$cli" recover --deep --to "$saves/ours" "$image"
run photorec "$saves/photorec" photorec /log /d "$saves/photorec/recup" /cmd "$image" wholespace,search
run foremost "$saves/foremost" foremost -i "$image" -o "$saves/foremost/x"
python3 -c "import sys; p, c, s, v = map(float, sys.argv[1:]); print('PhotoRec takes %.1f times as long as our deep scan (goal at least 10), %.1f times as long as our scan and save; our deep scan runs at %.2f of cat\'s speed' % (p / s, p / v, c / s))" \
  "$seconds_photorec" "$seconds_cat" "$seconds_ours_scan" "$seconds_ours_save"
