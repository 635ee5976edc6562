# Shared by the carving benchmark scripts (sourced; expects $root).

# Builds carve_sweep in the dev preset and sets $sweep to its path.
build_carve_sweep() {
  cmake --preset dev -S "$root" >/dev/null
  cmake --build "$root/build/dev" --target carve_sweep >/dev/null
  sweep="$root/build/dev/bench/carve/carve_sweep"
}

# Runs a command with its output discarded (a failure does not stop the
# benchmark) and prints the seconds it took, to two decimals.
timed_seconds() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" > /dev/null 2>&1 || true
  t1=$(date +%s%N)
  python3 -c "import sys; print('%.2f' % ((int(sys.argv[2]) - int(sys.argv[1])) / 1e9))" "$t0" "$t1"
}

# Stops the benchmark when one of the programs is missing.
require_programs() {
  for p in "$@"; do
    command -v "$p" >/dev/null || { echo "$p is not installed: run tools/setup.sh" >&2; exit 1; }
  done
}
