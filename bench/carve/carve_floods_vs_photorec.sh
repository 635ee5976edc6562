#!/usr/bin/env bash
# Carving where sectors start files that never end, and where old data holds
# leftover headers with photos behind them, against cat and PhotoRec on the
# same cached images, in one run. Prints MB/s for each, how long a deep scan
# takes to end after Ctrl-C, and how many photos each recovered byte for byte.
#
#   bash bench/carve/carve_floods_vs_photorec.sh [IMAGE...]
#
# IMAGE names some of the images below (without .img) to run only those.
# The images are built once in bench/out/ (git-ignored; delete
# bench/out/flood_* or bench/out/leftovers_* to rebuild them):
#   flood_{pdf,zip,gif}_64m.img  every sector starts a PDF without an end
#       marker, a ZIP entry whose sizes follow its data and no end record,
#       or a GIF whose data sub-blocks never end;
#   flood_mixed_1g.img           1 GiB of such runs, for the stop;
#   leftovers_1g.img             1 GiB of old data (random bytes) holding the
#       first sector of real files of 15 kinds, 20 of each, each followed 20
#       sectors later by a photo (made by ImageMagick, ffmpeg, Ghostscript,
#       zip, 7z, sqlite3 and exiftool).
# Goals: every flood image at least 100 MB/s, the scan ends within 1 s of
# Ctrl-C, and on the leftovers at least as many photos as PhotoRec.
# RELVANE_BENCH_BUILD=build/ci uses that build. PhotoRec takes minutes on a
# flood: it is stopped after RELVANE_BENCH_PHOTOREC_LIMIT seconds (default
# 300), and its MB/s is then an upper bound.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/bench/out"
mkdir -p "$out"
source "$root/bench/carve/common.sh"
require_programs photorec convert exiftool ffmpeg gs zip 7z sqlite3 python3
build_cli
saves="${RELVANE_BENCH_SAVE:-$out}/floods_saved"

# Writes IMAGE of MIB MiB whose every sector starts one of KINDS (pdf, zip,
# gif), in runs of 64 MiB taking the kinds in turn.
make_flood() {  # image mib kinds...
  python3 - "$@" <<'PY'
import struct, sys
image, mib, kinds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def sector(kind):
    s = bytearray(b" " * 512)
    if kind == "pdf":
        head = b"%PDF-1.7\n%\xb5\xb6\n1 0 obj\n"
    elif kind == "zip":  # data descriptor flag, zero sizes: the end record is searched for
        head = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 8, 8, 0, 0, 0, 0, 0, 9, 0) + b"IMG_1.JPG"
    else:  # one image whose sub-blocks (every byte a size byte) never end
        head = b"GIF89a" + struct.pack("<HHBBB", 64, 64, 0, 0, 0) + b"\x2c" + struct.pack("<HHHHB", 0, 0, 64, 64, 0) + b"\x08"
        s = bytearray(b"\x7f" * 512)
    s[:len(head)] = head
    return bytes(s)
run = 64 << 20
with open(image + ".tmp", "wb") as f:
    for i in range(max(1, (mib << 20) // run)):
        block = sector(kinds[i % len(kinds)]) * (min(run, mib << 20) // 512)
        f.write(block)
import os
os.rename(image + ".tmp", image)
PY
}

for kind in pdf zip gif; do
  [ -f "$out/flood_${kind}_64m.img" ] || make_flood "$out/flood_${kind}_64m.img" 64 "$kind"
done
[ -f "$out/flood_mixed_1g.img" ] || make_flood "$out/flood_mixed_1g.img" 1024 pdf zip gif

leftovers="$out/leftovers_1g.img"
photos="$out/leftovers_1g.sha256"
if [ ! -f "$leftovers" ]; then
  echo "Building $leftovers (once; a minute or two)..." >&2
  base="$(mktemp -d)"
  trap 'rm -rf "$base"' EXIT
  (
    cd "$base"
    f="ffmpeg -v error -nostdin -y"
    clip="-f lavfi -i testsrc=d=2:s=320x240:r=15 -f lavfi -i sine=d=2"
    convert -seed 1 -size 1600x1200 plasma: -quality 90 photo.jpg
    convert -seed 9 -size 160x120 plasma: thumb.jpg
    exiftool -q -overwrite_original -Make=Canon "-ThumbnailImage<=thumb.jpg" photo.jpg
    mkdir kinds
    convert -seed 2 -size 640x480 plasma: kinds/a.jpg
    convert -seed 3 -size 400x300 plasma: kinds/b.png
    convert -seed 4 -size 240x180 plasma: kinds/c.gif
    convert -seed 5 -size 400x300 plasma: -type TrueColor BMP3:kinds/d.bmp
    convert -seed 6 -size 400x300 plasma: -compress lzw kinds/e.tif
    $f $clip -c:v mpeg4 -c:a aac kinds/f.mp4
    $f $clip -c:v mjpeg -c:a pcm_s16le kinds/g.avi
    $f -f lavfi -i sine=d=2 kinds/h.wav
    $f -f lavfi -i sine=d=3 -c:a libmp3lame kinds/i.mp3
    $f -f lavfi -i testsrc=d=4:s=640x480:r=25 -c:v mpeg2video -b:v 4M -f mpegts -mpegts_m2ts_mode 1 kinds/j.mts
    gs -q -sDEVICE=pdfwrite -o kinds/k.pdf -c "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Text) show showpage"
    seq 1 50000 > numbers.txt
    zip -q -X kinds/l.zip numbers.txt
    7z a -bd kinds/m.7z numbers.txt > /dev/null
    sqlite3 kinds/n.db "create table t(a, b); with recursive n(i) as (select 1 union all select i + 1 from n
      where i < 2000) insert into t select i, printf('%0100d', i) from n;"
    $f -f lavfi -i sine=d=2 -c:a aac kinds/o.m4a
  )
  python3 - "$base" "$leftovers" "$photos" <<'PY'
import hashlib, os, random, sys
base, image, listing = sys.argv[1:4]
rng = random.Random(22)
photo = open(os.path.join(base, "photo.jpg"), "rb").read()
kinds = sorted(os.listdir(os.path.join(base, "kinds")))
size = 1 << 30
places = sorted(rng.sample(range(64, size // 512 - 8192, 4096), 20 * len(kinds)))
order = [kinds[i % len(kinds)] for i in range(len(places))]
rng.shuffle(order)
sums = []
with open(image + ".tmp", "wb") as f:
    pos = 0
    for sector, kind in zip(places, order):
        at = sector * 512
        f.write(os.urandom(at - pos))
        header = open(os.path.join(base, "kinds", kind), "rb").read()[:512]
        f.write(header + os.urandom(20 * 512 - len(header)))
        # Each photo is a different file: a comment segment numbers it.
        note = b"relvane bench photo %d" % len(sums)
        copy = photo[:2] + b"\xff\xfe" + (len(note) + 2).to_bytes(2, "big") + note + photo[2:]
        f.write(copy)
        sums.append(hashlib.sha256(copy).hexdigest())
        pos = at + 20 * 512 + len(copy)
    f.write(os.urandom(size - pos))
os.rename(image + ".tmp", image)
open(listing, "w").write("\n".join(sums) + "\n")
PY
  rm -rf "$base"
  trap - EXIT
fi

# Prints label, seconds and MB/s of a command on an image of MB megabytes.
run() {  # label mb command...
  local label=$1 mb=$2
  shift 2
  local s
  s=$(timed_seconds "$@")
  python3 -c "import sys; print('  %-10s %7s s %8.0f MB/s' % (sys.argv[1], sys.argv[2], int(sys.argv[3]) / max(float(sys.argv[2]), 0.001)))" \
    "$label" "$s" "$mb"
}

photorec_limit=${RELVANE_BENCH_PHOTOREC_LIMIT:-300}
# PhotoRec on an image, into $saves/photorec, stopped after the limit.
photorec_run() {  # mb image
  mkdir -p "$saves/photorec"
  run photorec "$1" timeout "$photorec_limit" photorec /log /d "$saves/photorec/recup" /cmd "$2" wholespace,search
}

# How many of the photos' digests appear among the files under $1.
photos_back() {
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{print $1}' | sort -u > "$out/found.sums"
  sort -u "$photos" | comm -12 - "$out/found.sums" | wc -l
}

# Starts a deep scan, sends Ctrl-C after $2 seconds and prints how long the
# scan took to end after it.
stop_after() {  # image seconds
  "$cli" scan --deep --quiet "$1" > /dev/null 2>&1 &
  local pid=$! t0 t1 rc=0
  sleep "$2"
  t0=$(date +%s%N)
  if ! kill -INT "$pid" 2> /dev/null; then
    echo "  Ctrl-C: the scan had ended before it"
    wait "$pid" || true
    return
  fi
  wait "$pid" || rc=$?
  t1=$(date +%s%N)
  python3 -c "import sys; print('  Ctrl-C after %s s: the scan ended %.2f s later (exit status %s; goal within 1 s)' % (sys.argv[1], (int(sys.argv[3]) - int(sys.argv[2])) / 1e9, sys.argv[4]))" \
    "$2" "$t0" "$t1" "$rc"
}

cd "$out"  # PhotoRec writes its log into the working folder
rm -rf "$saves"
mkdir -p "$saves"
trap 'rm -rf "$saves"' EXIT
images=("$@")
[ ${#images[@]} -gt 0 ] || images=(flood_pdf_64m flood_zip_64m flood_gif_64m flood_mixed_1g leftovers_1g)
for image in "${images[@]}"; do
  file="$out/$image.img"
  mb=$(($(stat -c %s "$file") / 1000000))
  cat "$file" > /dev/null  # into the page cache
  echo "$image: $mb MB"
  run cat "$mb" sh -c "cat '$file' > /dev/null"
  run ours-scan "$mb" "$cli" scan --deep --quiet "$file"
  case $image in
    flood_mixed_1g) stop_after "$file" 0.3 ;;
    leftovers_1g)
      mkdir -p "$saves/ours"
      run ours-save "$mb" "$cli" recover --deep --to "$saves/ours" "$file"
      echo "  ours: $(photos_back "$saves/ours") of $(wc -l < "$photos") photos byte for byte"
      rm -rf "$saves/ours"
      stop_after "$file" 0.3
      photorec_run "$mb" "$file"
      echo "  PhotoRec: $(photos_back "$saves/photorec") of $(wc -l < "$photos") photos byte for byte"
      rm -rf "$saves/photorec"
      ;;
    *)
      photorec_run "$mb" "$file"
      rm -rf "$saves/photorec"
      ;;
  esac
done
