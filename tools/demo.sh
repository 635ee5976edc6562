#!/usr/bin/env bash
# A short demonstration of relvane-cli that needs no card.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cli=${1:-"$root/build/dev/src/cli/relvane-cli"}
"$cli" --help
echo
echo "A rescue map left by an interrupted rescue:"
"$cli" map show "$root/docs/samples/interrupted.map"
