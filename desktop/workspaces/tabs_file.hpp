#pragma once
// desktop-tabs.json: the open workspace roots in tab order and the active
// tab, carried from one run to the next.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspaces/registry.hpp"

namespace skiv::desktop {

struct TabsFile {
    std::vector<std::string> tabs;      // canonical roots, in tab order
    std::optional<std::string> active;  // workspace id

    bool operator==(const TabsFile&) const = default;
};

// skiv/desktop-tabs.json under the user's data directory, or under "." when
// there is none.
std::filesystem::path tabs_file();

// What the registry would write: the roots of the tab order's open
// workspaces (ids without an entry skipped) and the active id.
TabsFile tabs_of(const WorkspaceRegistry& registry);

// Pretty JSON with a two-space indent, keys "tabs" then "active", no final
// line feed.
std::string render_tabs_file(const TabsFile& file);

// Reads {"tabs": [...], "active": id-or-null} ("active" may be absent, other
// keys are ignored, none twice), or [[...], id-or-null], or the older bare
// [...]; nullopt for anything else.
std::optional<TabsFile> parse_tabs_file(std::string_view text);

// Writes tabs_of(registry) to tabs_file(), creating its directory and
// replacing the file atomically. Failures are logged, never returned.
void save_tabs(const WorkspaceRegistry& registry);
// The same to a given file.
void save_tabs_to(const WorkspaceRegistry& registry, const std::filesystem::path& file);

}  // namespace skiv::desktop
