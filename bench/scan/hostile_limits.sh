#!/usr/bin/env bash
# Scans every image of ../shared/corpus/hostile/ with relvane-cli and fails
# when one takes 5 s or more (wall or CPU) or 512 MB or more of memory
# (peak resident set). Prints the figures of each image.
#
#   bash bench/scan/hostile_limits.sh path/to/relvane-cli
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cli="${1:?path to relvane-cli}"
corpus="$root/../shared/corpus/hostile"
[ -d "$corpus" ] || { echo "no hostile corpus at $corpus" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
for packed in "$corpus"/*.img.xz; do
  image="$work/$(basename "${packed%.xz}")"
  xz -dc "$packed" > "$image"
  read -r wall cpu kib < <(python3 - "$cli" "$image" <<'PY'
import os, resource, subprocess, sys, time
start = time.monotonic()
subprocess.run([sys.argv[1], "scan", sys.argv[2], "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.2f %.2f %d" % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss))
PY
)
  verdict=ok
  if python3 -c "import sys; sys.exit(0 if float('$wall') < 5 and float('$cpu') < 5 and $kib < 512000 else 1)"; then :; else verdict=FAILED; failed=1; fi
  printf '%-28s %6s s wall %6s s cpu %8s KiB  %s\n' "$(basename "$image")" "$wall" "$cpu" "$kib" "$verdict"
  rm -f "$image"
done
exit $failed
