#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; does nothing when all is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git tmux
  nlohmann-json3-dev libtomlplusplus-dev libgit2-dev libboost1.81-dev uuid-dev
  libgtest-dev libbenchmark-dev
  # The desktop window. WebKit's web process renders through Mesa's EGL:
  # without its drivers (only a recommendation of WebKit's package) the
  # window aborts at start.
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri
  # What the window's tests drive it with, and the virtual display.
  xvfb xauth x11-utils webkit2gtk-driver
  # The desktop benchmark reads the window's title, types into it and sees
  # when it changes; xterm is its anchor, a plain terminal on the same panes.
  libx11-dev libxtst-dev libxdamage-dev xterm
)
# Node builds the interface; Debian's nodejs only when no node is installed.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# One query for the whole list: a dpkg-query each costs seconds on a busy machine.
declare -A installed=()
while IFS=' ' read -r name status; do
  [ "$status" = "install ok installed" ] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
