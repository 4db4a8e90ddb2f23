// desktop-tabs.json: the open workspace tabs carried from one run to the next.
#include "workspaces/tabs_file.hpp"

#include <system_error>

#include "common/constants.hpp"
#include "util/file_io.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/user_dirs.hpp"

namespace skiv::desktop {
namespace {

using json::Node;

// Saves the open tabs as a JSON object and reads them back from any of three shapes: that object,
// a pair of list and active id, or a bare list of paths. Saving goes from the registry through
// tabs_of and render_tabs_file to an atomic replacement of the file. Parsing tries the shapes in
// turn and gives nullopt when none fits, so a file is taken whole or not at all.
std::optional<std::vector<std::string>> string_list(const Node& n) {
    if (!n.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        // One item of another type refuses the whole list instead of being skipped.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.s);
    }
    return out;
}

// A string, or null for none; nullopt (outer) when it is neither.
std::optional<std::optional<std::string>> id_or_null(const Node& n) {
    // The type is spelled out because a plain std::nullopt would empty the outer optional, and a
    // null "active" would then refuse the file.
    if (n.is_null()) return std::optional<std::string>();
    if (n.is_string()) return std::optional<std::string>(n.s);
    return std::nullopt;
}

// {"tabs": [...], "active": id-or-null}: "active" may be absent, other keys
// are ignored, and no key may come twice.
std::optional<TabsFile> object_form(const Node& root) {
    if (!root.is_object()) return std::nullopt;
    TabsFile out;
    bool seen_tabs = false, seen_active = false;
    json::UnknownKeys others;
    for (const auto& [key, value] : root.members) {
        if (key == "tabs") {
            auto tabs = string_list(value);
            // A second "tabs" is refused even when it is a valid list, so neither copy silently
            // wins.
            if (seen_tabs || !tabs) return std::nullopt;
            seen_tabs = true;
            out.tabs = std::move(*tabs);
        } else if (key == "active") {
            auto active = id_or_null(value);
            if (seen_active || !active) return std::nullopt;
            seen_active = true;
            out.active = std::move(*active);
        } else if (others.repeat(key)) {
            return std::nullopt;
        }
    }
    // "tabs" is required, though it may be an empty list; {"active": null} alone is refused.
    if (!seen_tabs) return std::nullopt;
    return out;
}

std::optional<TabsFile> pair_form(const Node& root) {
    // [["/a", "/b"], null] fits: two tabs and none active.
    if (!root.is_array() || root.items.size() != 2) return std::nullopt;
    auto tabs = string_list(root.items[0]);
    auto active = id_or_null(root.items[1]);
    if (!tabs || !active) return std::nullopt;
    return TabsFile{std::move(*tabs), std::move(*active)};
}

std::optional<TabsFile> bare_form(const Node& root) {
    auto tabs = string_list(root);
    if (!tabs) return std::nullopt;
    return TabsFile{std::move(*tabs), std::nullopt};
}

}  // namespace

std::filesystem::path tabs_file() {
    auto data = user::data_dir();
    // Without a data directory the file lands under the current working directory.
    std::filesystem::path base = data ? *data : std::filesystem::path(".");
    return base / "skiv" / "desktop-tabs.json";
}

TabsFile tabs_of(const WorkspaceRegistry& registry) {
    TabsFile out;
    for (const std::string& id : registry.tab_order) {
        auto it = registry.workspaces.find(id);
        // An id in the order with no open workspace is left out.
        if (it != registry.workspaces.end()) out.tabs.push_back(text::lossy_utf8(it->second.root.native()));
    }
    // Tabs are saved as root paths but the active one as an id, which add_workspace derives again
    // from the path.
    out.active = registry.active;
    return out;
}

std::string render_tabs_file(const TabsFile& file) {
    json::Writer w(true);
    w.begin_object();
    w.key("tabs");
    w.begin_array();
    for (const std::string& path : file.tabs) w.string(path);
    w.end_array();
    w.key("active");
    if (file.active) w.string(*file.active);
    else w.null();
    w.end_object();
    return w.take();
}

std::optional<TabsFile> parse_tabs_file(std::string_view text) {
    auto root = json::parse(text);
    if (!root.ok()) return std::nullopt;
    // The shapes do not overlap: ["/a", "/b"] has two items, but its first is not a list, so
    // pair_form passes it on to bare_form.
    if (auto f = object_form(*root)) return f;
    if (auto f = pair_form(*root)) return f;
    return bare_form(*root);
}

void save_tabs(const WorkspaceRegistry& registry) { save_tabs_to(registry, tabs_file()); }

void save_tabs_to(const WorkspaceRegistry& registry, const std::filesystem::path& file) {
    std::error_code ec;
    // A failure here is not reported by itself; the result of the write below decides whether a
    // warning is logged.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    auto written = file_io::replace_atomically(file, render_tabs_file(tabs_of(registry)));
    if (!written.ok())
        log::warn(kLogTabs, "cannot write the tabs file",
                  {{"path", text::lossy_utf8(file.native())}, {"error", written.error().text()}});
}

}  // namespace skiv::desktop
