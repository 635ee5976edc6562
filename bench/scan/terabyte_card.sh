#!/usr/bin/env bash
# A simulated card of 1 TiB: a sparse exFAT image (128 KiB clusters) holding
# FILES photos and videos (20,000 unless told) in folders of 250, as a
# camera names them, and EXTRA photos more (180,000 unless told) left in the
# free space all over the card, as deleted photos are: 200,000 files for the
# deep scan to find. Filling exFAT through FUSE makes some 25 files a second
# on the build machines, so the listed files are the fewer.
# Measures, with /usr/bin/time (peak memory) and wall-clock time:
#   - imaging the whole card with 100,000 bad areas (relvane_terabyte_imaging,
#     the imaging engine over the simulated card, into /dev/null);
#   - the quick scan and the deep scan of the image (relvane-cli scan);
#   - the deep scan's speed against cat on the same sparse file, over its
#     first CUT GiB (all files lie there; a full pass over 1 TiB of holes
#     takes over half an hour for each on a slow disk);
#   - the window's file list with that many files (relvane_file_list_memory).
# Goals: under 1 GB of peak memory each; deep scan at least a sixth of cat.
#
#   sudo bash bench/scan/terabyte_card.sh [build dir] 
#
# The image is built once through exfat-fuse on a loop device (needs root)
# and kept in bench/out/ (git-ignored); it takes under 1 GiB of disk.
#
# On the 2-core build machine (shared), December 2026:
#   imaging 1 TiB, 100,000 bad areas (200,001 map areas): 320 s, 34 MiB
#   quick scan of 1 TiB (20,000 listed files): 0.36 s, 50 MiB
#   deep scan of 32 GiB with 200,000 photos: 69 s, 83 MiB; its list: 92 MiB
#   deep scan of 1 TiB (200,000 files found): 902 s, 115 MiB; list: 115 MiB
#   deep scan over the first 8 GiB: 3.5 s against cat's 2.0 s (0.57 of cat)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/ci}"
files="${FILES:-20000}"
extra="${EXTRA:-180000}"
cut_gib="${CUT:-8}"
cli="$build/src/cli/relvane-cli"
out="$root/bench/out"
image="$out/terabyte_card_${files}_${extra}.img"
mkdir -p "$out"

if [ ! -f "$image" ]; then
  echo "Building $image (once; a long while)..." >&2
  mnt="$(mktemp -d)"
  rm -f "$image.tmp"
  # One small real photo, made by ImageMagick: every photo is a copy of it.
  convert -size 96x64 plasma:fractal -quality 80 "$out/photo.jpg"
  truncate -s 1T "$image.tmp"
  mkfs.exfat -c 128K -L TERABYTE "$image.tmp" >/dev/null
  loop=$(losetup -f --show "$image.tmp")
  trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$loop" 2>/dev/null || true; rmdir "$mnt"' EXIT
  mount.exfat-fuse "$loop" "$mnt"
  python3 - "$mnt" "$files" "$out/photo.jpg" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
photo = open(sys.argv[3], "rb").read()
per_folder = 250
for n in range(total):
    folder = os.path.join(root, "DCIM", "%03dCAMER" % (100 + n // per_folder))
    if n % per_folder == 0:
        os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "IMG_%05d.JPG" % n), "wb") as fh:
        fh.write(photo)
    if n % 20000 == 0:
        print("  %d files" % n, file=sys.stderr, flush=True)
PY
  umount "$mnt"
  losetup -d "$loop"
  trap - EXIT
  rmdir "$mnt"
  # The deleted photos: one per 128 KiB cluster, spread from 64 GiB to the end.
  python3 - "$image.tmp" "$extra" "$out/photo.jpg" <<'PY'
import os, sys
path, total = sys.argv[1], int(sys.argv[2])
photo = open(sys.argv[3], "rb").read()
size = os.path.getsize(path)
start, cluster = 64 << 30, 128 << 10
stride = (size - start) // max(total, 1) // cluster * cluster
with open(path, "r+b") as fh:
    for n in range(total):
        fh.seek(start + n * stride)
        fh.write(photo)
PY
  mv "$image.tmp" "$image"
fi

[ -z "${BUILD_ONLY:-}" ] || exit 0

measure() {  # label, command...: wall time and peak memory
  local label="$1"
  shift
  /usr/bin/time -f "$label: %e s, peak memory %M KiB" "$@" >/dev/null 2>"$out/time.txt" || true
  tail -1 "$out/time.txt"
}

du -h --apparent-size "$image" | sed 's/^/apparent size: /'
du -h "$image" | sed 's/^/on disk: /'
measure "imaging 1 TiB with 100,000 bad areas" "$build/bench/imager/relvane_terabyte_imaging" 100000
measure "quick scan of 1 TiB" "$cli" scan "$image" --quiet
"$build/bench/app/relvane_file_list_memory" "$image"

# 200,000 found files at once: the deep scan of 32 GiB holding nothing but
# photos, one per 128 KiB or so (uneven, as a card's free space is) (the 1 TiB card's deep scan finds as many, but
# reads 1 TiB of holes to do it; FULL=1 runs that too).
dense="$out/photos_200000.img"
if [ ! -f "$dense" ]; then
  [ -f "$out/photo.jpg" ] || convert -size 96x64 plasma:fractal -quality 80 "$out/photo.jpg"
  truncate -s 32G "$dense.tmp"
  python3 - "$dense.tmp" 200000 "$out/photo.jpg" <<'PY'
import sys
path, total = sys.argv[1], int(sys.argv[2])
photo = open(sys.argv[3], "rb").read()
with open(path, "r+b") as fh:
    for n in range(total):
        fh.seek(n * (128 << 10) + (n % 7) * 4096)
        fh.write(photo)
PY
  mv "$dense.tmp" "$dense"
fi
"$build/bench/app/relvane_file_list_memory" "$dense" --deep

part="$out/terabyte_card_first_${cut_gib}g.img"
if [ ! -f "$part" ]; then
  dd if="$image" of="$part.tmp" bs=1M count=$((cut_gib * 1024)) conv=sparse status=none
  mv "$part.tmp" "$part"
fi
t0=$(date +%s%N); cat "$part" >/dev/null; t1=$(date +%s%N)
cat_ms=$(( (t1 - t0) / 1000000 ))
echo "cat over the first $cut_gib GiB: $cat_ms ms"
t0=$(date +%s%N)
measure "deep scan of the first $cut_gib GiB" "$cli" scan "$part" --deep --quiet
t1=$(date +%s%N)
deep_ms=$(( (t1 - t0) / 1000000 ))
echo "deep scan / cat speed: $(python3 -c "print(round($cat_ms / $deep_ms, 3))") (goal: at least 0.167)"
if [ -n "${FULL:-}" ]; then
  "$build/bench/app/relvane_file_list_memory" "$image" --deep
  t0=$(date +%s%N); cat "$image" >/dev/null; t1=$(date +%s%N)
  echo "cat over 1 TiB: $(( (t1 - t0) / 1000000 )) ms"
fi
