#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Relvane and runs its tests.
#   bash tools/test.sh          the normal build (warnings are errors)
#   bash tools/test.sh asan     the AddressSanitizer + UBSan build of the tests of the code that
#                               meets a card's bytes and of the workers: all but those labelled
#                               no-sanitizer (whole cards made by other programs, relvane-cli end
#                               to end, the window), which the normal build runs
#   bash tools/test.sh tsan     the ThreadSanitizer build of the worker and window-state tests only
#   bash tools/test.sh mingw    the Windows cross build with relvane.exe run under Wine, its unit
#                               tests and relvane-cli.exe under Wine, and the packages
#                               (tools/package.sh; needs the ci build)
#   bash tools/test.sh PRESET build   only the build of what that stage runs
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-ci}
only_build=$([ "${2:-}" = build ] && echo yes || echo no)
bash tools/setup.sh
jobs=$(nproc)

# The include and link rules between folders, before any compiling.
python3 tools/check_layering.py
python3 tools/check_layering_test.py

cmake --preset "$preset" >/dev/null
if [ "$preset" = tsan ]; then
  # Only the threads' meeting points: the worker, and the window state
  # with its imaging, scan, recovery, preview and chooser workers.
  cmake --build build/tsan -j "$jobs" --target relvane_util_tests relvane_app_tests
  [ "$only_build" = no ] || exit 0
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  build/tsan/tests/util/relvane_util_tests --gtest_filter='Worker.*'
  build/tsan/tests/app/relvane_app_tests \
    --gtest_filter='App*:ScanStep*:RecoverStep*:ScanAndRecoverState*:WindowFrames*:Chooser*:Keyboard*:Preview.Clicking*:CardPage.Picking*:ImagePage.Running*:FileList.TheFrame*:FileList.Verdicts*:Verifier.*'
  exit 0
fi
if [ "$preset" = asan ]; then
  # The parsers of file systems, partitions, images, formats, map and session
  # files and names, the carvers and verifiers, the hostile images, the fuzz
  # replays and the workers. The tests labelled no-sanitizer spend their time
  # in mkfs, mtools, ImageMagick, ffmpeg and Xvfb and in long scans of the
  # cards those make; they run in the ci stage (tests/*/CMakeLists.txt name
  # them), and the programs holding nothing else are not built here.
  cmake --build build/asan -j "$jobs" --target sanitizer_tests
  [ "$only_build" = no ] || exit 0
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900 --label-exclude no-sanitizer
  exit 0
fi
if [ "$preset" = mingw ]; then
  # The programs and the unit tests built for Windows, in one build.
  cmake --build build/mingw -j "$jobs" --target all windows_tests
else
  cmake --build "build/$preset" -j "$jobs"
fi
[ "$only_build" = no ] || exit 0
if [ "$preset" = mingw ]; then
  # The packages, from this build and the ci build's Linux programs.
  cmake --preset ci >/dev/null
  cmake --build build/ci -j "$jobs" --target relvane relvane-cli relvane_wine_tests relvane_package_docs
  bash tools/package.sh
  # The setup program installs, runs and uninstalls under Wine, in a fresh
  # prefix and on a display of its own, beside the runs below: it spends its
  # time waiting on the installer and the window. Its log follows them.
  version=$(sed -n 's/^project(Relvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
  setup_work=$(mktemp -d)
  bash tests/app/setup_under_wine.sh "build/packages/relvane-setup-$version-x64.exe" "$version" "$setup_work" \
    >build/mingw/setup-under-wine.log 2>&1 &
  setup=$!
  # One Wine prefix for all the Windows runs below: made once (~10 s).
  export WINEPREFIX=$PWD/build/mingw/wine-prefix
  # relvane.exe under Wine on a private display (skips without them).
  work=$(mktemp -d)
  status=0
  bash tests/app/window_under_wine.sh build/mingw/src/app/relvane.exe "$work" || status=$?
  rm -rf "$work"
  # The unit tests built for Windows and run under Wine, and relvane-cli.exe
  # against the Linux relvane-cli (tests/wine, a Linux program of the ci build).
  if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
    status=0
    python3 tools/wine_tests.py build/mingw --linux-side build/ci/tests/wine/relvane_wine_tests || status=$?
  fi
  setup_status=0
  wait "$setup" || setup_status=$?
  cat build/mingw/setup-under-wine.log
  rm -rf "$setup_work"
  [ "$status" -eq 0 ] || exit "$status"
  [ "$setup_status" -eq 0 ] || [ "$setup_status" -eq 77 ] || exit "$setup_status"
  exit 0
fi

# The tests labelled waits (the window driven under Xvfb) spend their time
# waiting for frames, not on a processor: they run one after another beside
# the others instead of in one of their places, and their log follows.
waits_log=build/$preset/waits-tests.log
ctest --test-dir "build/$preset" --output-on-failure --timeout 900 --label-regex '^waits$' >"$waits_log" 2>&1 &
waiting=$!
status=0
ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --timeout 900 --label-exclude '^waits$' || status=$?
waits_status=0
wait "$waiting" || waits_status=$?
cat "$waits_log"
[ "$status" -eq 0 ] || exit "$status"
exit "$waits_status"
