#!/usr/bin/env bash
# Every row of the figures side by side in one run (release build, a private cupsd, alternating
# runs of the program and its reference), printed as one table of medians and ratios.
#   bench/side_by_side.sh [ROUNDS]        (default 40; run as root: the private cupsd needs it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset release >/dev/null
nice cmake --build --preset release -j2 --target side_by_side >/dev/null
exec "$root/build/bench/side_by_side" "${1:-40}"
