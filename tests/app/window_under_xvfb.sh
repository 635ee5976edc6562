#!/usr/bin/env bash
# Runs `relvane --demo` in a real window on a private Xvfb display: checks
# the window's title, takes a screenshot, walks Card -> Image with mouse
# clicks (xdotool) until the simulated run's outcome shows, goes on to a
# quick scan, ticks the photos, previews one, saves them with the report into the chosen
# folder, then closes the window as a window manager would and expects exit
# status 0 and the saved files on disk.
#   window_under_xvfb.sh RELVANE CLOSE_WINDOW WORK_DIR [SHOT_PREFIX]
# Exit 77 when a tool is missing. With SHOT_PREFIX it also saves the pages
# as SHOT_PREFIX-card.png, -image.png, -scan.png, -recover.png and
# -saved.png.
set -euo pipefail
app=$1 close_window=$2 work=$3 shots=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool import convert
mkdir -p "$work/rescues"
widgets="$work/widgets.txt"
app_log="$work/app.log"
xvfb_start "$work" 1160x800

fast=--test-fast-demo
[ -n "$shots" ] && fast=
"$app" --demo $fast --test-pick "$work/rescues" --test-widgets "$widgets" >"$app_log" 2>&1 &
app_pid=$!

not_blank() {
  local deviation
  deviation=$(convert "$1" -format '%[fx:standard_deviation]' info:)
  python3 -c "import sys; sys.exit(0 if float('$deviation') > 0.02 else 1)" || { echo "blank screenshot $1"; exit 1; }
}

wait_for side-entry Card
sleep 0.5
xdotool search --name '^Relvane$' >/dev/null || { echo "no window titled Relvane"; exit 1; }
import -window root "$work/card.png"
not_blank "$work/card.png"

click card-row "Simulated demonstration card"
click button "Choose folder"
click checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
if [ -n "$shots" ]; then
  xdotool mousemove 1100 780
  sleep 0.5
  import -window root "$shots-card.png"
fi
click button "Start imaging"
# The fast demo can finish between two frames, so its progress heading is
# only waited for on the slow run that the screenshots follow.
if [ -n "$shots" ]; then
  wait_for heading "Copying the readable areas"
  sleep 4
  xdotool mousemove 1100 780
  import -window root "$shots-image.png"
fi
wait_for button "Continue to scan" 120
import -window root "$work/image.png"
not_blank "$work/image.png"
grep -q $'^note-warning\t.* could not be read after every attempt' "$widgets" || { echo "no outcome note"; cat "$widgets"; exit 1; }

# Scan: a quick scan of the image; a run can end between two frames, so
# only its final state is waited for.
shot() {
  if [ -n "$shots" ]; then
    xdotool mousemove 1100 780
    sleep 0.5
    import -window root "$shots-$1.png"
  fi
}
click button "Continue to scan"
click checkbox "Deep scan: also search every sector for lost folders and file signatures"
click button "Start scan"
wait_for button "Review and recover files" 60
grep -q $'^stat\tDeleted: 1\t' "$widgets" || { echo "the deleted picture was not found"; cat "$widgets"; exit 1; }
shot scan

# Recover: the photos only, into the chosen folder.
click button "Review and recover files"
click chip "Photos"
click button "Tick only shown"
# The picture across the damaged area: its preview shows the damage grey.
click row "IMG_0005.BMP"
wait_for preview "IMG_0005.BMP"
click button "Choose folder"
wait_for button "Recover 6 files"
shot recover
click button "Recover 6 files"
wait_for heading "Files saved" 60
shot saved
ls "$work/rescues"/Relvane\ report\ *.csv >/dev/null || { echo "no report"; ls -R "$work/rescues"; exit 1; }
[ "$(find "$work/rescues/Existing files" "$work/rescues/Deleted files" -name '*.BMP' | wc -l)" -eq 6 ] ||
  { echo "not the six pictures"; ls -R "$work/rescues"; exit 1; }

"$close_window" Relvane
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { echo "relvane ended with status $status"; cat "$work/app.log"; exit 1; }
ls "$work/rescues"/*/card.relvane.json >/dev/null
echo "OK"
