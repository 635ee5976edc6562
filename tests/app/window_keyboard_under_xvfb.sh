#!/usr/bin/env bash
# The demonstration rescue driven by the keyboard alone: `relvane --demo`
# on a private Xvfb display, Tab to each control (the widgets file says
# which one has the keyboard's focus) and Space or Enter to press it, from
# the Card step through imaging, a quick scan and the file list to the
# saved files; then the window is closed as a window manager would.
#   window_keyboard_under_xvfb.sh RELVANE CLOSE_WINDOW WORK_DIR
# Exit 77 when a tool is missing.
set -euo pipefail
app=$1 close_window=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool
mkdir -p "$work/rescues"
widgets="$work/widgets.txt"
app_log="$work/app.log"
xvfb_start "$work" 1160x800
"$app" --demo --test-fast-demo --test-pick "$work/rescues" --test-widgets "$widgets" >"$app_log" 2>&1 &
app_pid=$!

# tab_to KIND LABEL: Tab until the widget has the keyboard's focus.
tab_to() {
  wait_for "$1" "$2"
  for _ in $(seq 80); do
    widget_shown "$1" "$2" 6 && return 0
    xdotool key Tab
    sleep 0.15
  done
  echo "Tab never reached $1 \"$2\""; cat "$widgets"; exit 1
}
press() { tab_to "$1" "$2"; xdotool key "${3:-space}"; sleep 0.4; }

wait_for side-entry Card
window=$(xdotool search --sync --name '^Relvane$' | head -n 1)
xdotool windowfocus --sync "$window" 2>/dev/null || true
press card-row "Simulated demonstration card"
press button "Choose folder"
press checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
press button "Start imaging" Return
wait_for button "Continue to scan" 120
press button "Continue to scan"
press checkbox "Deep scan: also search every sector for lost folders and file signatures"
press button "Start scan"
wait_for button "Review and recover files" 60
press button "Review and recover files"
press chip "Photos"
press button "Tick only shown"
press button "Choose folder"
press button "Recover 6 files"
wait_for heading "Files saved" 60
[ "$(find "$work/rescues/Existing files" "$work/rescues/Deleted files" -name '*.BMP' | wc -l)" -eq 6 ] ||
  { echo "not the six pictures"; ls -R "$work/rescues"; exit 1; }
"$close_window" Relvane
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { echo "relvane ended with status $status"; cat "$work/app.log"; exit 1; }
echo "OK"
