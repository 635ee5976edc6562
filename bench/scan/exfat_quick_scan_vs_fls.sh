#!/usr/bin/env bash
# Quick scan against The Sleuth Kit's `fls -r` on the same exFAT image of
# 100,000 files in 1,000 folders, in one run. Prints both times and the ratio
# ours / theirs (goal: at most 0.5). Both list every file, to /dev/null.
#
#   sudo bash bench/scan/exfat_quick_scan_vs_fls.sh [path/to/relvane-cli] [runs]
#
# The image is made once with mkfs.exfat and filled through exfat-fuse on a
# loop device (needs root), and kept in bench/out/ (git-ignored).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="${1:-}"
runs="${2:-5}"
if [ -z "$cli" ]; then
  cmake --preset dev -S "$root" >/dev/null
  cmake --build "$root/build/dev" --target relvane-cli >/dev/null
  cli="$root/build/dev/src/cli/relvane-cli"
fi
command -v fls >/dev/null || { echo "fls (sleuthkit) is not installed: run tools/setup.sh" >&2; exit 1; }

out="$root/bench/out"
image="$out/exfat_100k_files.img"
mkdir -p "$out"
if [ ! -f "$image" ]; then
  echo "Building $image (once; several minutes)..." >&2
  mnt="$(mktemp -d)"
  rm -f "$image.tmp"
  truncate -s 1G "$image.tmp"
  mkfs.exfat -c 4K -L BENCH "$image.tmp" >/dev/null
  loop=$(losetup -f --show "$image.tmp")
  trap 'umount "$mnt" 2>/dev/null || true; losetup -d "$loop" 2>/dev/null || true; rmdir "$mnt"' EXIT
  mount.exfat-fuse "$loop" "$mnt"
  # 1,000 folders of 100 files each, named like a camera's.
  python3 - "$mnt" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, "Folder_%04d" % d)
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, "photo_%04d_%03d.jpg" % (d, f)), "wb") as fh:
            fh.write(b"x" * (100 + f))
PY
  umount "$mnt"
  losetup -d "$loop"
  trap - EXIT
  rmdir "$mnt"
  mv "$image.tmp" "$image"
fi

time_best() {
  local best="" t0 t1 elapsed
  "$@" >/dev/null
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    elapsed=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  echo "$best"
}

ours_files=$("$cli" scan "$image" | grep -c $'\tExisting\t' || true)
theirs_files=$(fls -r "$image" | grep 'r/r' | grep -vc -e 'Volume Label Entry' -e '\$ALLOC_BITMAP' -e '\$UPCASE_TABLE' || true)
ours=$(time_best "$cli" scan "$image")
theirs=$(time_best fls -r "$image")
echo "files listed: relvane-cli scan $ours_files, fls -r $theirs_files"
echo "relvane-cli scan: $((ours / 1000)) ms"
echo "fls -r:           $((theirs / 1000)) ms"
python3 -c "import sys; print('ratio (ours / fls): %.3f (goal: at most 0.5)' % (int(sys.argv[1]) / int(sys.argv[2])))" "$ours" "$theirs"
