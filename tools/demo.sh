#!/usr/bin/env bash
# The whole job without a card: makes a small FAT32 card image with real
# photos, a video and a deleted photo, images it through a simulated card
# with a few bad sectors, scans the image and recovers the files.
#   bash tools/demo.sh [RELVANE_CLI]
# Everything it makes goes to build/demo, which is replaced on every run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli=${1:-"$root/build/dev/src/cli/relvane-cli"}
work="$root/build/demo"
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

step() { printf '\n== %s\n' "$*"; }

rm -rf "$work"
mkdir -p "$work/originals"
originals="$work/originals"
card="$work/card.img"

step "Making a 48 MB FAT32 card image (mkfs.fat, mtools) with photos (ImageMagick) and a video (ffmpeg)"
convert -size 640x480 plasma:fractal -quality 90 "$originals/IMG_0001.JPG"
convert -size 640x480 gradient:skyblue-seagreen -quality 90 "$originals/IMG_0002.JPG"
convert -size 480x320 radial-gradient:gold-firebrick -quality 90 "$originals/IMG_0003.JPG"
convert -size 320x240 pattern:checkerboard "$originals/CHART.PNG"
ffmpeg -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=15 -pix_fmt yuv420p "$originals/MVI_0004.MP4"
mkfs.fat -F 32 -s 1 -n DEMOCARD -C "$card" $((48 * 1024)) >/dev/null
mmd -i "$card" ::/DCIM ::/DCIM/100DEMO
for f in IMG_0001.JPG IMG_0002.JPG IMG_0003.JPG CHART.PNG MVI_0004.MP4; do
  mcopy -i "$card" "$originals/$f" "::/DCIM/100DEMO/$f"
done
mdel -i "$card" ::/DCIM/100DEMO/IMG_0003.JPG
echo "On the card: IMG_0001.JPG IMG_0002.JPG CHART.PNG MVI_0004.MP4 in DCIM/100DEMO; IMG_0003.JPG was deleted."

# Two sectors in the middle of IMG_0001.JPG that the simulated card cannot
# read, written as a GNU ddrescue map file: every area not marked + is bad.
bad=$(python3 - "$card" "$originals/IMG_0001.JPG" <<'EOF'
import sys
card = open(sys.argv[1], 'rb').read()
photo = open(sys.argv[2], 'rb').read()
print(card.find(photo[:4096]) + 8192)
EOF
)
size=$(stat -c %s "$card")
printf '# Mapfile of the simulated card\n0x0 ? 1\n0x0 0x%X +\n0x%X 0x400 -\n0x%X 0x%X +\n' \
  "$bad" "$bad" $((bad + 1024)) $((size - bad - 1024)) >"$work/faults.map"
echo "The simulated card cannot read bytes $bad to $((bad + 1023)), inside IMG_0001.JPG."

step "Imaging the simulated card: relvane-cli image --simulate card.img --faults faults.map --into rescues"
"$cli" image --simulate "$card" --faults "$work/faults.map" --into "$work/rescues" | tee "$work/image.txt"
rescue=$(head -n 1 "$work/image.txt")

step "Scanning the image and recovering everything: relvane-cli recover card.relvane.json --to recovered"
set +e
"$cli" recover "$rescue/card.relvane.json" --to "$work/recovered"
status=$?
set -e
echo "(exit status $status)"

step "Where everything is"
echo "Card image (the 'card'):  $card"
echo "Rescue folder:            $rescue"
echo "Recovered files:"
(cd "$work/recovered" && find . -type f | sort | sed 's|^\./|  |')
echo
echo "Compared with the originals:"
for f in IMG_0001.JPG IMG_0002.JPG IMG_0003.JPG CHART.PNG MVI_0004.MP4; do
  copy=$(find "$work/recovered" -type f -iname "*${f:1}" | head -n 1)
  if [ -z "$copy" ]; then
    echo "  $f: not recovered"
  elif cmp -s "$originals/$f" "$copy"; then
    echo "  $f: identical  (${copy#"$work/recovered/"})"
  else
    echo "  $f: differs, as the report says  (${copy#"$work/recovered/"})"
  fi
done
echo
echo "The report (open it in a spreadsheet):"
report=$(find "$work/recovered" -maxdepth 1 -name 'Relvane report *.csv' | head -n 1)
echo "  $report"
sed 's/^/  /' "$report"
