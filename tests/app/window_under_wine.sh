#!/usr/bin/env bash
# Runs the Windows program, `relvane.exe --demo`, under Wine on a private
# Xvfb display: its window titled "Relvane" appears and draws the Card step
# (a screenshot that is not blank), and a close request as Windows sends it
# (WM_CLOSE, through Wine's taskkill) ends the program with status 0.
#   window_under_wine.sh RELVANE_EXE WORK_DIR [SCREENSHOT]
# WINEPREFIX is used when set, else a fresh one in WORK_DIR. Exit 77 when
# wine64 or a display tool is missing.
set -euo pipefail
exe=$1 work=$2 shot=${3:-}
wine=
for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)"; do
  [ -n "$candidate" ] && [ -x "$candidate" ] && { wine=$candidate; break; }
done
[ -n "$wine" ] || { echo "SKIP: wine64 is not installed"; exit 77; }
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || { echo "SKIP: wineserver is not installed"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/xvfb_session.sh"
require_tools Xvfb xdotool import convert
[ -f "$exe" ] || { echo "SKIP: $exe is not built"; exit 77; }
mkdir -p "$work"
work=$(cd "$work" && pwd)

xvfb_on_exit='"$wineserver" -k 2>/dev/null'
xvfb_start "$work" 1280x900

export WINEPREFIX=${WINEPREFIX:-$work/prefix} WINEDEBUG=-all
# No Mono or Gecko installers: they would open windows of their own.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 || { echo "wineboot failed"; cat "$work/wineboot.log"; exit 1; }

widgets="$work/widgets.txt"
# Wine maps the Linux root to drive Z:, so Linux paths reach the program.
app_log="$work/app.log"
"$wine" "$exe" --demo --test-widgets "$widgets" >"$app_log" 2>&1 &
app_pid=$!

wait_for side-entry Card 90
xdotool search --name '^Relvane$' >/dev/null || { echo "no window titled Relvane"; exit 1; }

# The frame drawn is on screen once the buffers have been swapped.
deviation=0
for _ in $(seq 50); do
  import -window root "$work/window.png"
  deviation=$(convert "$work/window.png" -format '%[fx:standard_deviation]' info:)
  python3 -c "import sys; sys.exit(0 if float('$deviation') > 0.05 else 1)" && break
  sleep 0.2
done
python3 -c "import sys; sys.exit(0 if float('$deviation') > 0.05 else 1)" ||
  { echo "blank screenshot (deviation $deviation)"; exit 1; }
[ -n "$shot" ] && cp "$work/window.png" "$shot"

# taskkill without /f posts WM_CLOSE to the program's windows, as the close
# button does.
"$wine" taskkill /im relvane.exe >"$work/taskkill.log" 2>&1 || { echo "taskkill failed"; cat "$work/taskkill.log"; exit 1; }
status=0
for _ in $(seq 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app_pid" 2>/dev/null && { echo "relvane.exe did not close"; exit 1; }
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || { echo "relvane.exe ended with status $status"; cat "$work/app.log"; exit 1; }
echo "OK"
