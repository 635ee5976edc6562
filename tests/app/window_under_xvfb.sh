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
for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
mkdir -p "$work/rescues"
widgets="$work/widgets.txt"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1160x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

# Under AddressSanitizer, the OpenGL driver's own allocations at exit are
# not ours to judge; the headless tests check our code for leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fast=--test-fast-demo
[ -n "$shots" ] && fast=
"$app" --demo $fast --test-pick "$work/rescues" --test-widgets "$widgets" >"$work/app.log" 2>&1 &
app_pid=$!

# wait_for KIND LABEL [SECONDS]: until the widget is drawn.
wait_for() {
  local deadline=$((SECONDS + ${3:-20}))
  while [ $SECONDS -lt $deadline ]; do
    if [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2==l {found=1} END {exit !found}' "$widgets"; then
      return 0
    fi
    kill -0 "$app_pid" 2>/dev/null || { echo "relvane ended early"; cat "$work/app.log"; exit 1; }
    sleep 0.1
  done
  echo "timed out waiting for $1 \"$2\""; cat "$widgets"; exit 1
}
# click KIND LABEL: the centre of the widget.
click() {
  wait_for "$1" "$2"
  read -r x y < <(awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2==l {split($3, r, " "); print int((r[1]+r[3])/2), int((r[2]+r[4])/2); exit}' "$widgets")
  # Hover first, as a hand would: the window sees where the pointer is
  # before the button goes down.
  xdotool mousemove "$x" "$y"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}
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
