# Drives the window on a private Xvfb display. Sourced (never run) by the
# window tests (tests/app/*_under_xvfb.sh, *_under_wine.sh), the screenshot
# scripts and the window's CPU bench. The sourcing script sets `widgets` to
# the file relvane writes with --test-widgets, `app_pid` once relvane runs
# and, for the failure messages, `app_log`.
#   xvfb_start WORK SIZE            Xvfb with a screen of SIZE (1160x800), on a
#                                   display it picks; exports DISPLAY. On exit
#                                   relvane and Xvfb are ended and the command
#                                   in $xvfb_on_exit is run.
#   widget_shown KIND LABEL [FIELD] the widgets file lists the widget (with
#                                   FIELD, that field is 1: 6 = it has the
#                                   keyboard's focus)
#   wait_for KIND LABEL [SECONDS]   until it does (30 s by default); fails at
#                                   once when relvane has ended
#   wait_for_match KIND REGEX [SECONDS]  the same for a label matching REGEX
#   click KIND LABEL                a left click on the widget's centre,
#                                   hovered first as a hand would (so the
#                                   window sees the pointer before the button
#                                   goes down); in $window's coordinates when
#                                   `window` is set
#   scan_to_grid SECONDS            from the Scan step of a card relvane was
#                                   opened on: the window made 1400x1000, a
#                                   scan (SECONDS at most), then the file list
#                                   shown as the grid; sets `window`
#   require_tools TOOL...           exit 77 (skipped) when one is missing

app_pid=
app_log=
xvfb_pid=
xvfb_on_exit=
window=

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

xvfb_stop() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$xvfb_on_exit" ] || eval "$xvfb_on_exit" || true
}

xvfb_start() {
  local work=$1 size=$2
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  trap xvfb_stop EXIT
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$work/display")"
  # Under AddressSanitizer, the OpenGL driver's own allocations at exit are
  # not ours to judge; the headless tests check our code for leaks.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
}

widget_shown() {
  [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" -v f="${3:-0}" \
    '$1==k && $2==l && (f==0 || $f==1) {found=1} END {exit !found}' "$widgets"
}

widget_matches() {
  [ -f "$widgets" ] && awk -F'\t' -v k="$1" -v l="$2" '$1==k && $2 ~ l {found=1} END {exit !found}' "$widgets"
}

# wait_until WHAT COMMAND...: runs COMMAND until it succeeds.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "timed out waiting for $what"
      [ -f "$widgets" ] && cat "$widgets"
      exit 1
    fi
    if [ -n "$app_pid" ] && ! kill -0 "$app_pid" 2>/dev/null; then
      echo "relvane ended early"
      [ -n "$app_log" ] && [ -f "$app_log" ] && cat "$app_log"
      exit 1
    fi
    sleep 0.1
  done
}

wait_for() { wait_until "$1 \"$2\"" "${3:-30}" widget_shown "$1" "$2"; }
wait_for_match() { wait_until "$1 matching \"$2\"" "${3:-30}" widget_matches "$1" "$2"; }

click() {
  wait_for "$1" "$2"
  local x y
  read -r x y < <(awk -F'\t' -v k="$1" -v l="$2" \
    '$1==k && $2==l {split($3, r, " "); print int((r[1]+r[3])/2), int((r[2]+r[4])/2); exit}' "$widgets")
  if [ -n "$window" ]; then
    xdotool mousemove --window "$window" "$x" "$y"
  else
    xdotool mousemove "$x" "$y"
  fi
  sleep 0.2
  xdotool click 1
  sleep 0.4
}

scan_to_grid() {
  wait_for button "Start scan" 60
  window=$(xdotool search --sync --name '^Relvane$' | head -n 1)
  xdotool windowsize "$window" 1400 1000
  sleep 1
  click button "Start scan"
  wait_for button "Review and recover files" "$1"
  click button "Review and recover files"
  click chip "Grid"
}
