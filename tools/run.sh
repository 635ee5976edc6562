#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds Relvane and runs it.
#   bash tools/run.sh              a short demonstration without a card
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
exec bash "$root/tools/demo.sh" "$cli"
