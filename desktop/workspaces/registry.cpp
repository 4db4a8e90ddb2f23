// The open workspaces: one entry per tab, the tab order and the active tab.
#include "workspaces/registry.hpp"

#include <algorithm>
#include <system_error>

#include "common/constants.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/workspace_id.hpp"
#include "workspaces/mcp_registration.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::desktop {

// Keeps the map of open workspaces, the tab order and the active id in step as tabs are opened,
// closed, chosen and moved. Opening resolves the path before deriving the id, so two spellings of
// one directory meet in one entry. Changes to the tabs end in tabs_changed, which saves them once
// tabs_path is set. The lookup at the end gives callers a pointer into the map.
Result<std::string> WorkspaceRegistry::add_workspace(const std::string& path) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::canonical(path, ec);
    if (ec) return SkivError::other(SkivError::describe(ec));

    std::string id = workspace_id(root.native());
    // The existing entry keeps its StateManager and what that remembers. Order and active tab stay
    // the same, so the tabs file is not written.
    if (workspaces.count(id)) {
        ensure_mcp_json(root);
        return id;
    }
    workspaces.emplace(id, WorkspaceEntry{id, workspace_name(root), root, StateManager(root)});
    if (std::find(tab_order.begin(), tab_order.end(), id) == tab_order.end()) tab_order.push_back(id);
    if (!active) active = id;
    log::info(kLogRegistry, "workspace opened", {{"id", id}, {"root", text::lossy_utf8(root.native())}});
    ensure_mcp_json(root);
    tabs_changed();
    return id;
}

void WorkspaceRegistry::remove_workspace(const std::string& id) {
    workspaces.erase(id);
    std::erase(tab_order, id);
    // The id has already left both containers, so it cannot be chosen again: with tabs a, b, c and
    // b active, closing b activates a.
    if (active == id) {
        if (!tab_order.empty()) active = tab_order.front();
        else if (!workspaces.empty()) active = workspaces.begin()->first;
        else active.reset();
    }
    tabs_changed();
}

bool WorkspaceRegistry::activate(const std::string& id) {
    if (!workspaces.count(id)) return false;
    active = id;
    tabs_changed();
    return true;
}

void WorkspaceRegistry::reorder(std::vector<std::string> ids) {
    tab_order = std::move(ids);
    tabs_changed();
}

void WorkspaceRegistry::tabs_changed() const {
    if (tabs_path) save_tabs_to(*this, *tabs_path);
}

SkivError unknown_workspace(std::string_view id) {
    return SkivError::other("Unknown workspace: " + std::string(id));
}

Result<WorkspaceEntry*> get_entry_inner(WorkspaceRegistry& registry, std::string_view id) {
    auto it = registry.workspaces.find(std::string(id));
    if (it == registry.workspaces.end()) return unknown_workspace(id);
    // Points into the std::map: opening or closing other workspaces leaves it valid, removing this
    // one does not.
    return &it->second;
}

}  // namespace skiv::desktop
