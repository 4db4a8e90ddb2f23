#!/usr/bin/env bash
# Installs what is missing, builds, and starts the tool server (`skiv --mcp`) on a
# workspace: the one given as the first argument, else a demo workspace it sets up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >&2
workspace="${1:-}"
if [ -z "$workspace" ]; then
  workspace="$(scripts/demo-workspace.sh)"
fi
echo "skiv: serving $workspace on standard input and output (JSON-RPC, one message per line)" >&2
exec build/desktop/skiv --mcp --workspace "$workspace"
