#!/usr/bin/env bash
# Scans every image of ../shared/corpus/hostile/ with relvane-cli and fails
# when one takes 5 s or more (wall or CPU) or 512 MB or more of memory
# (peak resident set). Prints the figures of each image. Then the hostile
# exFAT cards the reproducers in ../shared/repro/deep-scan-faults build
# (made there, in a scratch folder), with the deep scan where they need it,
# and how long each takes to stop after Ctrl-C half a second in (at most 1 s).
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
# Scans image with the options after it; prints its figures and, with stop,
# the time a Ctrl-C half a second in takes to end the scan.
measure() {
  local image=$1 stop=$2; shift 2
  read -r wall cpu kib stopped < <(python3 - "$cli" "$image" "$stop" "$@" <<'PY'
import resource, signal, subprocess, sys, time
cli, image, stop, extra = sys.argv[1], sys.argv[2], sys.argv[3] == "stop", sys.argv[4:]
command = [cli, "scan", image, "--quiet", *extra]
start = time.monotonic()
subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
stopped = "-"
if stop:
    scan = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    asked = time.monotonic()
    scan.send_signal(signal.SIGINT)
    scan.wait()
    stopped = "%.2f" % (time.monotonic() - asked)
print("%.2f %.2f %d %s" % (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, stopped))
PY
)
  verdict=ok
  if ! python3 -c "import sys; sys.exit(0 if $wall < 5 and $cpu < 5 and $kib < 512000 and ('$stopped' == '-' or float('$stopped') < 1) else 1)"; then
    verdict=FAILED
    failed=1
  fi
  printf '%-28s %6s s wall %6s s cpu %8s KiB  stop %5s s  %s\n' "$(basename "$image")" "$wall" "$cpu" "$kib" "$stopped" \
    "$verdict"
}

for packed in "$corpus"/*.img.xz; do
  image="$work/$(basename "${packed%.xz}")"
  xz -dc "$packed" > "$image"
  measure "$image" nostop
  rm -f "$image"
done

builder="$root/../shared/repro/deep-scan-faults/hostile_exfat.py"
if [ -f "$builder" ]; then
  # name and the scan's options
  while read -r name options; do
    image="$work/$name.img"
    (cd "$(dirname "$builder")" && python3 "$builder" "$name" "$image") >/dev/null
    # shellcheck disable=SC2086
    measure "$image" stop $options
    rm -f "$image"
  done <<'CASES'
lost_flood64 --deep
lost_flood256 --deep
lost_flood512 --deep
many_folders
long_chain_file
long_chain_16g
million_entries
depth_60
CASES
else
  echo "no exFAT reproducers at $builder: the hostile exFAT cards were not measured"
fi
exit $failed
