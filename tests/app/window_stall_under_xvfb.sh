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
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool
mkdir -p "$work/rescues"
widgets="$work/widgets.txt"
app_log="$work/app.log"
xvfb_start "$work" 1160x800
"$app" --demo --test-fast-demo --test-demo-hang 4000 --test-pick "$work/rescues" --test-widgets "$widgets" \
  >"$app_log" 2>&1 &
app_pid=$!

wait_for side-entry Card
click card-row "Simulated demonstration card"
click button "Choose folder"
click checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
click button "Start imaging"
wait_for_match stall '^The card has not answered for 1 s \(last good read [0-9]+ s ago\)\. The read is given up after 5 s' 30
# The same note a second later: the frames went on while the read waited.
wait_for_match stall '^The card has not answered for [23] s' 10
# Pointing at the side bar still works while the card stalls.
xdotool mousemove 100 100
wait_for button "Continue to scan" 60
if awk -F'\t' '$1=="stall"' "$widgets" | grep -q .; then echo "the stall note stayed after the run"; exit 1; fi
echo OK
