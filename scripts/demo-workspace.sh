#!/usr/bin/env bash
# Makes a small demo workspace (a git repository with its .skiv state) and prints its path.
# Usage: scripts/demo-workspace.sh [DIR]   (default: $HOME/skiv-demo)
set -euo pipefail
dir="${1:-$HOME/skiv-demo}"
if [ -f "$dir/.skiv/workspace.json" ]; then
  echo "$dir"
  exit 0
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd -P)"
name="$(basename "$dir")"
if [ ! -d "$dir/.git" ]; then
  git -C "$dir" init -q -b main
  printf '# %s\n' "$name" > "$dir/README.md"
  git -C "$dir" add README.md
  git -C "$dir" -c user.name=skiv -c user.email=skiv@localhost commit -q -m "Initial commit"
  # A local origin, so new sessions branch from origin/main as they would in a real clone.
  origin="$(dirname "$dir")/$(basename "$dir")-origin.git"
  git init -q --bare -b main "$origin"
  git -C "$dir" remote add origin "$origin"
  git -C "$dir" push -q origin main
  git -C "$dir" fetch -q origin
fi
mkdir -p "$dir/.skiv"
# JSON-escape the two paths (backslashes and quotes only; control characters are not expected here).
esc() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
cat > "$dir/.skiv/workspace.json" <<JSON
{
  "workspace": {
    "root": "$(esc "$dir")",
    "name": "$(esc "$name")",
    "default_branch": "main",
    "remote_url": null,
    "worktree_prefix": "",
    "worktree_base_dir": "$(esc "$(dirname "$dir")")",
    "kind": "SingleRepo",
    "repos": []
  },
  "sessions": [],
  "agents": [],
  "tmux_session_name": "skiv-$(esc "$(printf '%s' "$name" | tr '.:' '__')")",
  "open_files": []
}
JSON
echo "$dir"
