#!/usr/bin/env bash
# Carving speed against PhotoRec and foremost on the same cached 4 GiB image
# of photos (JPEG, PNG, TIFF, as a camera card holds them, cluster-aligned)
# and random data, in one run. Prints MB/s for each, the ratios, and how many
# of the photos each tool recovered byte for byte.
#
#   bash bench/carve/carve_vs_photorec.sh [ours-command]
#
# ours-command defaults to the carving engine's sweep (carve_sweep --save);
# the image is built once in bench/out/ (git-ignored); delete it to rebuild.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/bench/out"
image="$out/photos_4g.img"
photos="$out/photos_4g.sha256"
mkdir -p "$out"
source "$root/bench/carve/common.sh"
require_programs photorec foremost convert jpegtran
build_carve_sweep

if [ ! -f "$image" ]; then
  echo "Building $image (once; a few minutes)..." >&2
  base="$(mktemp -d)"
  trap 'rm -rf "$base"' EXIT
  for i in $(seq 1 12); do
    convert -seed "$i" -size 2400x1600 plasma: -quality 92 "$base/p$i.jpg"
    jpegtran -progressive -restart 1 -outfile "$base/q$i.jpg" "$base/p$i.jpg"
  done
  convert -seed 99 -size 800x600 plasma: "$base/r1.png"
  convert -seed 98 -size 800x600 plasma: -compress lzw "$base/r1.tif"
  python3 "$root/bench/carve/lay_files.py" "$base" "$image" "$photos" $((4 << 30)) 4 --tag-jpegs
fi

mb=$(( $(stat -c %s "$image") / 1000000 ))
total=$(wc -l < "$photos")
cat "$image" > /dev/null  # into the page cache

intact() {  # how many of the photos' digests appear among the files under $1
  find "$1" -type f -print0 | xargs -0 -r sha256sum | awk '{print $1}' | sort -u > "$out/found.sums"
  awk '{print $1}' "$photos" | sort -u | comm -12 - "$out/found.sums" | wc -l
}
run() {  # label, output dir, command...
  local label=$1 dir=$2
  shift 2
  rm -rf "$dir"*
  mkdir -p "$dir"
  local s
  s=$(timed_seconds "$@")
  local got
  got=$(intact "$(dirname "$dir")/$(basename "$dir")"*)
  printf '%-10s %8s s %8.0f MB/s  %5d of %d photos byte for byte\n' "$label" "$s" \
    "$(python3 -c "print($mb / max($s, 0.001))")" "$got" "$total"
  echo "$s" > "$out/$label.seconds"
}

echo "image: $mb MB, $total photos"
run cat "$out/cat_out" sh -c "cat '$image' > /dev/null"
if [ $# -gt 0 ]; then
  run ours "$out/ours_out" "$@"
else
  run ours "$out/ours_out" "$sweep" "$image" --quiet --save "$out/ours_out"
fi
run photorec "$out/photorec_out" photorec /log /d "$out/photorec_out/recup" /cmd "$image" wholespace,search
run foremost "$out/foremost_out" foremost -i "$image" -o "$out/foremost_out/x"
python3 - "$out" <<'PY'
import sys
d = sys.argv[1]
t = {k: float(open(f"{d}/{k}.seconds").read()) for k in ("cat", "ours", "photorec", "foremost")}
print("ours vs PhotoRec: %.1fx faster (goal 10x)" % (t["photorec"] / t["ours"]))
print("ours vs foremost: %.1fx faster" % (t["foremost"] / t["ours"]))
print("ours vs cat: %.2f of cat's speed (goal at least 1/6 = 0.17)" % (t["cat"] / t["ours"]))
PY
