#!/usr/bin/env bash
# The thumbnail grid as a user sees it: a card image of 2,000 camera photos
# (tools/make_photo_card.py: dated over a month, some deleted, some found
# only by a deep scan, a few damaged) opened in `relvane` on a private Xvfb
# display, deep-scanned, shown as the grid in each theme at 940x640 and
# 1400x1000; then the date filter narrowed to one day by a click on its
# bar, which must show exactly that day's photos.
#   tools/grid_screenshots.sh RELVANE OUT_DIR
# Writes OUT_DIR/{light,dark}-grid-{940x640,1400x1000}.png and
# OUT_DIR/light-grid-one-day.png. Exit 77 when a tool is missing.
set -euo pipefail
app=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/xvfb_session.sh"
require_tools Xvfb xdotool import convert exiftool mkfs.fat mcopy
mkdir -p "$out"
work=$(mktemp -d)
xvfb_on_exit='rm -rf "$work"'
card="$work/card.img"
python3 "$here/make_photo_card.py" "$card" 2000 30 >"$work/days.txt"
xvfb_start "$work" 1600x1100
widgets="$work/widgets.txt"
app_log="$work/app.log"

shoot() {  # NAME SIZE...
  local name=$1
  shift
  for size in "$@"; do
    xdotool windowsize "$window" "${size%x*}" "${size#*x}"
    xdotool mousemove --window "$window" 5 5
    sleep 2.5
    import -window "$window" "$out/$theme-$name-$size.png"
  done
}

for theme in light dark; do
  rm -f "$widgets"
  RELVANE_THEME=$theme "$app" --test-widgets "$widgets" "$card" >"$app_log" 2>&1 &
  app_pid=$!
  scan_to_grid 300
  shoot grid 940x640 1400x1000
  if [ "$theme" = light ]; then
    # One day: a click on its bar of the histogram.
    read -r day expected < <(awk 'NR==6 {print $1, $2}' "$work/days.txt")
    first=$(head -n 1 "$work/days.txt" | cut -d' ' -f1)
    last=$(tail -n 1 "$work/days.txt" | cut -d' ' -f1)
    span=$(( ($(date -ud "$last" +%s) - $(date -ud "$first" +%s)) / 86400 + 1 ))
    index=$(( ($(date -ud "$day" +%s) - $(date -ud "$first" +%s)) / 86400 ))
    read -r x y < <(awk -F'\t' -v i="$index" -v n="$span" '$1=="taken-days" {split($3, r, " "); print int(r[1] + (r[3]-r[1]) * (i + 0.5) / n), int((r[2]+r[4])/2); exit}' "$widgets")
    xdotool mousemove --window "$window" "$x" "$y"
    sleep 0.3
    xdotool click 1
    wait_for taken-days "$day" 10
    sleep 2
    import -window "$window" "$out/light-grid-one-day.png"
    shown=$(awk -F'\t' '$2 ~ / shown of / {split($2, w, " "); print w[1]; exit}' "$widgets" | tr -d ',')
    if [ "$shown" != "$expected" ]; then
      echo "FAIL: $day shows $shown photos, expected $expected"
      exit 1
    fi
    echo "$day: $shown photos shown, as taken that day"
  fi
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
done
echo "OK"
