#!/usr/bin/env bash
# False positives of the carving engine: 1 GiB of random bytes, plus 4,000
# starts of JPEG, PNG and TIFF files that break off into random bytes, swept
# sector by sector as the deep scan does. Prints every hit; an exact hit is a
# false positive of a wrong length (the script fails on one).
#
#   bash bench/carve/false_positives.sh [path/to/carve_sweep]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
sweep="${1:-}"
if [ -z "$sweep" ]; then
  source "$root/bench/carve/common.sh"
  build_carve_sweep
fi
out="$root/bench/out"
mkdir -p "$out"
image="$out/false_positives.img"
python3 - "$image" <<'PY'
import os, random, sys
rng = random.Random(20261214)
starts = [
    bytes.fromhex("ffd8ffe000104a46494600010100000100010000"),
    bytes.fromhex("ffd8ffe1100045786966000049492a0008000000"),
    bytes.fromhex("ffd8ffdb004300"),
    bytes.fromhex("89504e470d0a1a0a0000000d494844520000010000000100080200000090"),
    bytes.fromhex("49492a00080000000c0000010300010000000001"),
    bytes.fromhex("4d4d002a00000008000c01000003000000010100"),
]
with open(sys.argv[1], "wb") as f:
    f.write(os.urandom(1 << 30))
    for i in range(4000):  # each start at a sector, then random bytes for 64 KiB
        block = bytearray(os.urandom(64 * 1024))
        s = starts[i % len(starts)]
        cut = rng.randrange(3, len(s) + 1)
        block[0:cut] = s[:cut]
        f.write(block)
PY
hits="$out/false_positives.hits"
"$sweep" "$image" > "$hits"
echo "hits (offset, type, length, kind):"
cat "$hits"
exact=$(awk '$4 == "exact"' "$hits" | wc -l)
echo "$(wc -l < "$hits") hits, $exact exact, in $(($(stat -c %s "$image") >> 20)) MiB"
rm -f "$image"
[ "$exact" -eq 0 ]
