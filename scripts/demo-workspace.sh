#!/usr/bin/env bash
# Makes a small demo workspace with `skiv init`: a git repository with a
# local origin, and its .skiv state. Prints its path; does nothing when the
# workspace exists already. Needs the program built (scripts/build.sh).
# Usage: scripts/demo-workspace.sh [DIR]   (default: $HOME/skiv-demo)
set -euo pipefail
skiv="${SKIV:-$(cd "$(dirname "$0")/.." && pwd -P)/build/desktop/skiv}"
dir="${1:-$HOME/skiv-demo}"
if [ -f "$dir/.skiv/workspace.json" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd -P)"
if [ ! -d "$dir/.git" ]; then
  git -C "$dir" init -q -b main
  printf '# %s\n' "$(basename "$dir")" > "$dir/README.md"
  git -C "$dir" add README.md
  git -C "$dir" -c user.name=skiv -c user.email=skiv@localhost commit -q -m "Initial commit"
  # A local origin, so new sessions branch from origin/main as they would in a real clone.
  origin="$(dirname "$dir")/$(basename "$dir")-origin.git"
  git init -q --bare -b main "$origin"
  git -C "$dir" remote add origin "$origin"
  git -C "$dir" push -q origin main
  git -C "$dir" fetch -q origin
fi
"$skiv" init "$dir" >&2
echo "$dir"
