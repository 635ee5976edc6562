#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Relvane and runs its tests.
#   bash tools/test.sh          the normal build (warnings are errors)
#   bash tools/test.sh asan     the AddressSanitizer + UBSan build
#   bash tools/test.sh mingw    the Windows cross build of the core libraries
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
bash tools/setup.sh
jobs=$(nproc)

cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j "$jobs"
[ "$preset" = mingw ] && { python3 tools/check_layering.py; exit 0; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --timeout 900
