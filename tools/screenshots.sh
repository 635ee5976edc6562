#!/usr/bin/env bash
# Screenshots of the window for the README and for looking at the pages as
# a user sees them: `relvane --demo` on a private Xvfb display, in each
# theme, walked from the Card step to the file list with a preview, with
# the window at 940x640 (its smallest), 1024x700 and 1400x1000.
#   tools/screenshots.sh RELVANE OUT_DIR
# Writes OUT_DIR/{light,dark}-{card,recover}-{940x640,1024x700,1400x1000}.png.
set -euo pipefail
app=$1 out=$2
source "$(dirname "$0")/xvfb_session.sh"
require_tools Xvfb xdotool import
mkdir -p "$out"
work=$(mktemp -d)
xvfb_on_exit='rm -rf "$work"'
xvfb_start "$work" 1600x1100
widgets="$work/widgets.txt"
app_log="$work/app.log"

shoot() {  # NAME: the window at each size
  for size in 940x640 1024x700 1400x1000; do
    xdotool windowsize "$window" "${size%x*}" "${size#*x}"
    xdotool mousemove --window "$window" 5 5
    sleep 1
    import -window "$window" "$out/$theme-$1-$size.png"
  done
  xdotool windowsize "$window" 1400 1000
  sleep 0.5
}

for theme in light dark; do
  rm -rf "$work/rescues" "$widgets"
  mkdir -p "$work/rescues"
  RELVANE_THEME=$theme "$app" --demo --test-fast-demo --test-pick "$work/rescues" --test-widgets "$widgets" \
    >"$app_log" 2>&1 &
  app_pid=$!
  wait_for side-entry Card
  window=$(xdotool search --sync --name '^Relvane$' | head -n 1)
  # Clicked at the largest size: at the smallest the Card page's controls
  # lie below the fold, where a click cannot reach them.
  xdotool windowsize "$window" 1400 1000
  sleep 1
  click card-row "Simulated demonstration card"
  click button "Choose folder"
  click checkbox "$(awk -F'\t' '$1=="checkbox" {print $2; exit}' "$widgets")"
  shoot card
  click button "Start imaging"
  wait_for button "Continue to scan" 120
  click button "Continue to scan"
  click checkbox "Deep scan: also search every sector for lost folders and file signatures"
  click button "Start scan"
  wait_for button "Review and recover files" 60
  click button "Review and recover files"
  click row "IMG_0005.BMP"
  wait_for preview "IMG_0005.BMP"
  click button "Choose folder"
  shoot recover
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
done
echo "OK"
