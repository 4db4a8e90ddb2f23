#!/usr/bin/env bash
# Installs what is missing, builds, and opens the desktop window on a workspace:
# the one given as the first argument, else a demo workspace it sets up.
# With --mcp first it serves the tool server on that workspace instead
# (JSON-RPC on standard input and output).
# Usage: scripts/run.sh [--mcp] [WORKSPACE]
set -euo pipefail
cd "$(dirname "$0")/.."
mcp=0
if [ "${1:-}" = "--mcp" ]; then
  mcp=1
  shift
fi
scripts/setup.sh
scripts/build.sh >&2
workspace="${1:-}"
if [ -z "$workspace" ]; then
  workspace="$(scripts/demo-workspace.sh)"
fi
skiv="$(pwd)/build/desktop/skiv"
if [ "$mcp" = 1 ]; then
  echo "skiv: serving $workspace on standard input and output (JSON-RPC, one message per line)" >&2
  exec "$skiv" --mcp --workspace "$workspace"
fi
# The desktop mode finds its workspace from the directory it starts in.
cd "$workspace"
exec "$skiv"
