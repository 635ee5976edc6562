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
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
mkdir -p "$work/rescues"
widgets="$work/widgets.txt"
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1160x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
app_pid=
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$app" --demo --test-fast-demo --test-pick "$work/rescues" --test-widgets "$widgets" >"$work/app.log" 2>&1 &
app_pid=$!

shown() {  # KIND LABEL [FIELD]: the widget is drawn (and, with FIELD 6, has the focus)
  [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" -v f="${3:-0}" \
    '$1==k && $2==l && (f==0 || $f==1) {found=1} END {exit !found}' "$widgets"
}
wait_for() {
  local deadline=$((SECONDS + ${3:-30}))
  until shown "$1" "$2"; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for $1 \"$2\""; cat "$widgets"; exit 1; }
    kill -0 "$app_pid" 2>/dev/null || { echo "relvane ended early"; cat "$work/app.log"; exit 1; }
    sleep 0.1
  done
}
# tab_to KIND LABEL: Tab until the widget has the keyboard's focus.
tab_to() {
  wait_for "$1" "$2"
  for _ in $(seq 80); do
    shown "$1" "$2" 6 && return 0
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
