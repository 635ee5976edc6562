#!/usr/bin/env bash
# Screenshots of the window for the README and for looking at the pages as
# a user sees them: `relvane --demo` on a private Xvfb display, in each
# theme, walked from the Card step to the file list with a preview, with
# the window at 940x640 (its smallest), 1024x700 and 1400x1000.
#   tools/screenshots.sh RELVANE OUT_DIR
# Writes OUT_DIR/{light,dark}-{card,recover}-{940x640,1024x700,1400x1000}.png.
set -euo pipefail
app=$1 out=$2
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
mkdir -p "$out"
work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1100x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
app_pid=
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"
widgets="$work/widgets.txt"

wait_for() {
  local deadline=$((SECONDS + ${3:-30}))
  while [ $SECONDS -lt $deadline ]; do
    [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2==l {f=1} END {exit !f}' "$widgets" && return 0
    sleep 0.1
  done
  echo "timed out waiting for $1 \"$2\""; exit 1
}
click() {
  wait_for "$1" "$2"
  read -r x y < <(awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2==l {split($3, r, " "); print int((r[1]+r[3])/2), int((r[2]+r[4])/2); exit}' "$widgets")
  xdotool mousemove --window "$window" "$x" "$y"
  sleep 0.2
  xdotool click 1
  sleep 0.4
}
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
    >"$work/app.log" 2>&1 &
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
