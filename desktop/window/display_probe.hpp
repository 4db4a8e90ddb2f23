#pragma once
// Whether a display can be reached, found out without the toolkit: its start
// writes into the home directory (an empty ~/.cache without
// XDG_RUNTIME_DIR) even when it then finds no display.

namespace skiv::window {

// True when the Wayland socket (WAYLAND_DISPLAY, else "wayland-0", under
// XDG_RUNTIME_DIR unless absolute) takes a connection, or the X display
// (the toolkit's --display argument, else DISPLAY) opens. Writes nothing.
bool display_reachable(int argc, char** argv);

}  // namespace skiv::window
