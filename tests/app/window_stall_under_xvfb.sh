#!/usr/bin/env bash
# Runs `relvane --demo` in a real window on a private Xvfb display with a
# read in the middle of the card that stalls for a few seconds (under the
# read time limit): starts imaging with mouse clicks (xdotool), expects the
# Image step to say that the card has not answered, with the time since the
# last good read, and that time to go on counting (the window keeps drawing
# while the read waits), then the run to finish by itself.
#   window_stall_under_xvfb.sh RELVANE WORK_DIR
# Exit 77 when a tool is missing.
set -euo pipefail
app=$1 work=$2
for tool in Xvfb xdotool; do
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
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
"$app" --demo --test-fast-demo --test-demo-hang 4000 --test-pick "$work/rescues" --test-widgets "$widgets" \
  >"$work/app.log" 2>&1 &
app_pid=$!

# wait_for KIND PATTERN [SECONDS]: until a widget of that kind whose label
# matches the regular expression is drawn.
wait_for() {
  local deadline=$((SECONDS + ${3:-20}))
  while [ $SECONDS -lt $deadline ]; do
    if [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2 ~ l {found=1} END {exit !found}' "$widgets"; then
      return 0
    fi
    kill -0 "$app_pid" 2>/dev/null || { echo "relvane ended early"; cat "$work/app.log"; exit 1; }
    sleep 0.05
  done
  echo "timed out waiting for $1 \"$2\""; cat "$widgets"; exit 1
}
click() {
  wait_for "$1" "^$2\$"
  read -r x y < <(awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2==l {split($3, r, " "); print int((r[1]+r[3])/2), int((r[2]+r[4])/2); exit}' "$widgets")
  xdotool mousemove "$x" "$y"
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

wait_for side-entry '^Card$'
click card-row "Simulated demonstration card"
click button "Choose folder"
click checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
click button "Start imaging"
wait_for stall '^The card has not answered for 1 s \(last good read [0-9]+ s ago\)\. The read is given up after 5 s' 30
# The same note a second later: the frames went on while the read waited.
wait_for stall '^The card has not answered for [23] s' 10
# Pointing at the side bar still works while the card stalls.
xdotool mousemove 100 100
wait_for button '^Continue to scan$' 60
if awk -F'\t' '$1=="stall"' "$widgets" | grep -q .; then echo "the stall note stayed after the run"; exit 1; fi
echo OK
