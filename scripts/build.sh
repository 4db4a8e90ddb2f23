#!/usr/bin/env bash
# Configures ./build and builds the program there: the executable
# (build/desktop/skiv) and the desktop library beside it, which carries the
# interface built from app/.
# Usage: scripts/build.sh [--all]
#   --all   everything: the tests and the benchmarks too
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(--target skiv skiv_desktop)
case "${1:-}" in
  "") ;;
  --all) targets=() ;;
  *) echo "Usage: scripts/build.sh [--all]" >&2; exit 2 ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIV_SANITIZE=OFF >/dev/null
cmake --build build -j "$(nproc)" "${targets[@]}"
