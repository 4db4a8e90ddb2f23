#!/usr/bin/env bash
# Installs what is missing, builds the program, and opens the desktop window
# on a workspace, or serves the tool server on it.
set -euo pipefail

usage() {
  cat <<'TEXT'
Usage: scripts/run.sh [--mcp] [WORKSPACE]

Installs what is missing (scripts/setup.sh), builds the program into build/
(scripts/build.sh), and opens the desktop window with WORKSPACE as the active
tab, beside the tabs of the last run. WORKSPACE is a directory that `skiv init`
made a workspace, or a directory inside it; a relative path is taken from the
current directory. Without WORKSPACE: a demo workspace, $HOME/skiv-demo, made
on first use.

  --mcp       serve the tool server on the workspace instead: JSON-RPC,
              one message per line, on standard input and output
  -h, --help  show this text
TEXT
}

mcp=0
workspace=""
given=0
while (($#)); do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --mcp) mcp=1 ;;
    -*) echo "run.sh: unknown option: $1" >&2; usage >&2; exit 2 ;;
    *)
      if ((given)); then echo "run.sh: one workspace at most" >&2; usage >&2; exit 2; fi
      workspace="$1"
      given=1
      ;;
  esac
  shift
done

# Before anything is installed or built: a relative path is the caller's.
if ((given)); then
  if [ ! -d "$workspace" ]; then
    echo "run.sh: no such directory: $workspace" >&2
    exit 1
  fi
  workspace="$(cd "$workspace" && pwd -P)"
fi

scripts="$(cd "$(dirname "$0")" && pwd -P)"
checkout="$(dirname "$scripts")"
skiv="$checkout/build/desktop/skiv"

# Standard output stays free for the tool server's replies.
"$scripts/setup.sh" >&2

if ((given)); then
  # As the program finds its workspace: the repository's root holding .skiv,
  # else the directory itself holding .skiv.
  top="$(git -C "$workspace" rev-parse --show-toplevel 2>/dev/null || true)"
  if ! { [ -n "$top" ] && [ -e "$top/.skiv" ]; } && [ ! -e "$workspace/.skiv" ]; then
    echo "run.sh: $workspace is not a workspace yet. Make it one with:" >&2
    # Absolute paths: the hint works from wherever the user is.
    echo "    $(printf '%q' "$scripts/build.sh") && $(printf '%q' "$skiv") init $(printf '%q' "$workspace")" >&2
    exit 1
  fi
fi

"$scripts/build.sh" >&2
if ((!given)); then
  workspace="$("$scripts/demo-workspace.sh")"
fi

# Both modes find the workspace from the directory they start in.
cd "$workspace"
if ((mcp)); then
  echo "skiv: serving $workspace on standard input and output (JSON-RPC, one message per line)" >&2
  exec "$skiv" --mcp
fi
exec "$skiv"
