#!/usr/bin/env bash
# Frame times of the real window (OpenGL through Mesa's software renderer on
# a private Xvfb display) while the thumbnail grid of a large card scrolls:
# a card image of COUNT camera photos (tools/make_photo_card.py), deep
# scanned, shown as the grid at 1400x1000; then the mouse wheel turns
# WHEEL_STEPS notches, one every 30 ms, over the grid, and the frames drawn
# meanwhile are summed up from the window's --test-frame-times log (the
# time from the end of a frame's wait until the driver has drawn it):
# count, frames a second, median, 95th percentile and slowest. Goal: the
# slowest under 33 ms. Of each frame, the part before OpenGL draws (the
# state's update and the layout) is summed up apart.
#   bench/app/grid_frames_xvfb.sh RELVANE [COUNT [WHEEL_STEPS]]   (defaults 10000, 200)
# Making the card takes minutes; with RELVANE_GRID_CARD=PATH it is made
# there once and kept, and a later run with the same COUNT reuses it.
set -euo pipefail
app=${1:?usage: $0 RELVANE [COUNT [WHEEL_STEPS]]}
count=${2:-10000}
steps=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool convert exiftool mkfs.fat mcopy
work=$(mktemp -d)
card=${RELVANE_GRID_CARD:-$work/card.img}
widgets="$work/widgets.txt"
times="$work/frame-times.txt"
started=$SECONDS
if [ ! -s "$card" ]; then
  python3 "$here/../../tools/make_photo_card.py" "$card" "$count" 30 >/dev/null
  echo "card of $count photos made in $((SECONDS - started)) s"
fi
xvfb_on_exit='rm -rf "$work"'
xvfb_start "$work" 1600x1100
app_log="$work/app.log"

RELVANE_THEME=light "$app" --test-widgets "$widgets" --test-frame-times "$times" "$card" >"$app_log" 2>&1 &
app_pid=$!
scan_to_grid 900
shown=$(awk -F'\t' '$2 ~ / shown of / {split($2, w, " "); print w[1]; exit}' "$widgets")
# The first cells' thumbnails made, the pointer over the grid.
sleep 5
read -r x y < <(awk -F'\t' '$1=="cell" {split($3, r, " "); print int((r[1]+r[3])/2), int((r[2]+r[4])/2); exit}' "$widgets")
xdotool mousemove --window "$window" "$x" "$y"
sleep 1
from=$(wc -l <"$times")
begin=$(date +%s.%N)
xdotool click --repeat "$steps" --delay 30 5
end=$(date +%s.%N)
sleep 0.5
to=$(wc -l <"$times")
sed -n "$((from + 1)),${to}p" "$times" | python3 -c "
import sys
frames = [line.split() for line in sys.stdin]
drawn = sorted(int(f[0]) / 1000 for f in frames if f[1] == '1')
layout = sorted(int(f[2]) / 1000 for f in frames if f[1] == '1')
seconds = $end - $begin
if not drawn:
    sys.exit('no frames drawn while scrolling')
pick = lambda q: drawn[min(len(drawn) - 1, int(q * len(drawn)))]
print(f'grid of $shown photos at 1400x1000, $steps wheel steps in {seconds:.1f} s: {len(drawn)} frames drawn '
      f'({len(drawn) / seconds:.0f} a second); frame time median {pick(0.5):.1f} ms, 95th percentile '
      f'{pick(0.95):.1f} ms, slowest {drawn[-1]:.1f} ms (goal < 33 ms); before OpenGL: median '
      f'{layout[len(layout) // 2]:.1f} ms, slowest {layout[-1]:.1f} ms')
"
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=
