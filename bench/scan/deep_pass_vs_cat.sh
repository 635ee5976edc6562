#!/usr/bin/env bash
# The deep scan's pass over every sector (lost-folder search, no carving)
# against plain `cat IMAGE > /dev/null` on the same cached 4 GiB image, in
# one run. Prints both speeds in MB/s and their ratio (goal: ours at least
# half of cat's, so that carving, not the pass, sets the deep scan's speed).
#
#   bash bench/scan/deep_pass_vs_cat.sh [path/to/relvane-cli] [runs]
#
# The image (a quick-formatted FAT32 card whose data area holds random
# bytes) is made once with mkfs.fat and kept in bench/out/ (git-ignored).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="${1:-}"
runs="${2:-3}"
if [ -z "$cli" ]; then
  cmake --preset dev -S "$root" >/dev/null
  cmake --build "$root/build/dev" --target relvane-cli >/dev/null
  cli="$root/build/dev/src/cli/relvane-cli"
fi
out="$root/bench/out"
image="$out/fat32_4g_random.img"
mkdir -p "$out"
if [ ! -f "$image" ]; then
  echo "Building $image (once)..." >&2
  rm -f "$image.tmp"
  truncate -s 4G "$image.tmp"
  mkfs.fat -F 32 -s 64 "$image.tmp" >/dev/null
  # Random bytes from 8 MiB on, where the data area lies.
  head -c $((4096 - 8))M /dev/urandom | dd of="$image.tmp" bs=1M seek=8 conv=notrunc status=none
  mv "$image.tmp" "$image"
fi
bytes=$(stat -c %s "$image")
cat "$image" > /dev/null  # into the page cache

best() {
  local best="" t0 t1 elapsed
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    elapsed=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$elapsed" -lt "$best" ]; then best=$elapsed; fi
  done
  echo "$best"
}
ours=$(best "$cli" scan --deep --quiet "$image")
theirs=$(best sh -c "cat '$image' > /dev/null")
python3 - "$bytes" "$ours" "$theirs" <<'PY'
import sys
b, ours, theirs = (int(x) for x in sys.argv[1:])
o, t = b / ours, b / theirs  # bytes per microsecond = MB/s
print("relvane-cli scan --deep: %.0f MB/s" % o)
print("cat > /dev/null:         %.0f MB/s" % t)
print("ratio (ours / cat): %.2f (goal: at least 0.5)" % (o / t))
PY
