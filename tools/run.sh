#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Relvane and runs it.
#   bash tools/run.sh              the window with its demonstration card
#                                  (relvane --demo) where a display is
#                                  available, else a short command-line
#                                  demonstration without a card
#   bash tools/run.sh ARGS...      relvane-cli with your arguments
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/setup.sh"
cmake --preset dev -S "$root" >/dev/null
cmake --build "$root/build/dev" -j "$(nproc)" --target relvane-cli >/dev/null
cli="$root/build/dev/src/cli/relvane-cli"
if [ $# -gt 0 ]; then
  exec "$cli" "$@"
fi
if [ -n "${DISPLAY:-}" ]; then
  cmake --build "$root/build/dev" -j "$(nproc)" --target relvane >/dev/null
  exec "$root/build/dev/src/app/relvane" --demo
fi
exec bash "$root/tools/demo.sh" "$cli"
