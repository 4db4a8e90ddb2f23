#pragma once
// Position, size and maximised state of each window, kept between runs in
// .window-state.json under the user's configuration directory
// ($XDG_CONFIG_HOME, else ~/.config), in the folder skiv.

#include <filesystem>
#include <optional>
#include <string>

namespace skiv::window {

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool maximized = false;
};

std::filesystem::path window_state_file();

// The saved geometry of the window `label`; nothing when the file is missing
// or unreadable, or holds no usable entry for it.
std::optional<Geometry> load_geometry(const std::string& label);

// Records the geometry of the window `label`, keeping the other windows'
// entries; failures are reported on standard error and otherwise ignored.
void save_geometry(const std::string& label, const Geometry& geometry);

}  // namespace skiv::window
