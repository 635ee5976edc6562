# Shared by the carving benchmark scripts (sourced; expects $root).

# The build the benchmarks run: the dev preset, or an existing build folder
# named by RELVANE_BENCH_BUILD (e.g. build/ci, from the source root), which
# is only brought up to date.
bench_build() {  # target...
  build="$(cd "$root" && realpath -m "${RELVANE_BENCH_BUILD:-build/dev}")"
  [ -n "${RELVANE_BENCH_BUILD:-}" ] || cmake --preset dev -S "$root" >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# Builds carve_sweep and sets $sweep to its path.
build_carve_sweep() {
  bench_build carve_sweep
  sweep="$build/bench/carve/carve_sweep"
}

# Builds relvane-cli and sets $cli to its path.
build_cli() {
  bench_build relvane-cli
  cli="$build/src/cli/relvane-cli"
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
