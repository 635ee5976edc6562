#!/usr/bin/env bash
# CPU cost of the window under Xvfb, from /proc: the process's user + system
# time, split by thread into the window's own (the GUI thread and the
# OpenGL rasteriser's threads) and everything else (the jobs).
#   1. idle on the Card step for IDLE_SECONDS (default 30): goal under 2%
#      of one core;
#   2. while the demonstration card is imaged (relvane --demo, read at the
#      pace of a slow card): the window's share, goal under 10% of one core
#      beyond the imaging job;
#   3. idle on the Image step once imaging has ended, while a quick scan
#      runs, and idle on the Scan and Recover steps after it: goal under 2%
#      of one core when idle.
# Usage: window_cpu.sh RELVANE [IDLE_SECONDS]
set -euo pipefail
app=${1:?usage: $0 RELVANE [IDLE_SECONDS]}
idle_seconds=${2:-30}
source "$(dirname "$0")/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool
work=$(mktemp -d)
widgets="$work/widgets.txt"
mkdir -p "$work/rescues"
xvfb_on_exit='rm -rf "$work"'
xvfb_start "$work" 1160x800
ticks=$(getconf CLK_TCK)

"$app" --demo --test-pick "$work/rescues" --test-widgets "$widgets" >/dev/null 2>&1 &
app_pid=$!

# Clock ticks (user + system) of the window's threads, and of the whole
# process (which keeps counting threads that have ended, such as the
# imaging job's).
split_ticks() {
  local gui=0 tid comm t
  for task in /proc/$app_pid/task/*; do
    tid=${task##*/}
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    t=$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null) || continue
    if [ "$tid" = "$app_pid" ] || [[ "$comm" == llvmpipe* ]] || [[ "$comm" == gallium* ]]; then
      gui=$((gui + t))
    fi
  done
  echo "$gui $(awk '{print $14 + $15}' /proc/$app_pid/stat)"
}
percent() { python3 -c "print(f'{100 * $1 / $ticks / $2:.2f}')"; }
wait_for side-entry Card
sleep 2
read -r g0 o0 < <(split_ticks)
sleep "$idle_seconds"
read -r g1 o1 < <(split_ticks)
echo "idle on the Card step, ${idle_seconds} s: window $(percent $((g1 - g0)) "$idle_seconds")% of one core (goal < 2%)"

click card-row "Simulated demonstration card"
click button "Choose folder"
click checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
xdotool mousemove 1100 780
read -r g0 o0 < <(split_ticks)
start=$(date +%s.%N)
click button "Start imaging"
xdotool mousemove 1100 780
# Frames drawn meanwhile: the window writes the widgets file once a frame.
( last=; n=0
  while [ ! -f "$work/imaged" ]; do
    now=$(stat -c %y "$widgets" 2>/dev/null) || now=
    [ "$now" != "$last" ] && n=$((n + 1)) && last=$now
    sleep 0.01
  done
  echo "$n" > "$work/frames" ) &
counter=$!
wait_for button "Continue to scan"
touch "$work/imaged"
end=$(date +%s.%N)
read -r g1 o1 < <(split_ticks)
wait "$counter"
elapsed=$(python3 -c "print($end - $start)")
echo "imaging the demonstration card, $(printf '%.1f' "$elapsed") s: window $(percent $((g1 - g0)) "$elapsed")% of one core (goal < 10%), $(python3 -c "print(f'{$(cat "$work/frames") / $elapsed:.1f}')") frames a second; imaging job $(percent $((o1 - o0 - g1 + g0)) "$elapsed")%"

# Idle on a page: the window's share over IDLE_SECONDS, the pointer away.
idle_on() {
  xdotool mousemove 1100 780
  sleep 2
  read -r g0 o0 < <(split_ticks)
  sleep "$idle_seconds"
  read -r g1 o1 < <(split_ticks)
  echo "idle on the $1 step, ${idle_seconds} s: window $(percent $((g1 - g0)) "$idle_seconds")% of one core (goal < 2%)"
}
idle_on Image
click button "Continue to scan"
click checkbox "$(awk -F'\t' '$1=="checkbox" && $2 ~ /^Deep scan/ {print $2; exit}' "$widgets")"
xdotool mousemove 1100 780
read -r g0 o0 < <(split_ticks)
start=$(date +%s.%N)
click button "Start scan"
xdotool mousemove 1100 780
wait_for button "Review and recover files"
end=$(date +%s.%N)
read -r g1 o1 < <(split_ticks)
elapsed=$(python3 -c "print($end - $start)")
echo "quick scan of the image, $(printf '%.1f' "$elapsed") s: window $(percent $((g1 - g0)) "$elapsed")% of one core, scan job $(percent $((o1 - o0 - g1 + g0)) "$elapsed")%"
idle_on Scan
click button "Review and recover files"
idle_on Recover
