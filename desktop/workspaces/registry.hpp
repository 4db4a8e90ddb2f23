#pragma once
// The open workspaces of the desktop application: one entry per tab, the
// tab order and the active tab. Shared behind an asynchronous lock; every
// operation here expects the caller to hold it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "infra/state/state_manager.hpp"

namespace skiv::desktop {

struct WorkspaceEntry {
    std::string id;
    // The root's last component (invalid UTF-8 replaced), "unknown" for "/".
    std::string name;
    // Canonical: absolute, links resolved, no "." or "..", no trailing "/".
    std::filesystem::path root;
    // Also remembers which version of the state file state polling last loaded.
    StateManager state;
};

struct WorkspaceRegistry {
    // Left to right. Normally the ids of `workspaces`, each once; a reorder
    // from the interface may drop or repeat ids, so readers allow for that.
    std::vector<std::string> tab_order;
    std::optional<std::string> active;
    // Ordered by id, which is also the order "the rest" is listed in.
    std::map<std::string, WorkspaceEntry> workspaces;
    // The tabs file kept up to date by the operations below: written after
    // each of them that may have changed the open tabs, their order or the
    // active tab, whoever called it. None until start-up has restored the last run's tabs
    // from it, so restoring does not write back what it read.
    std::optional<std::filesystem::path> tabs_path;

    // Opens the directory at `path` (not checked to be a workspace) and
    // returns its id; an already open directory keeps its entry and place.
    // Either way the tool server's entry in the root's .mcp.json is
    // (re)written. The error is the system's text when the path cannot be
    // resolved; then nothing changes.
    Result<std::string> add_workspace(const std::string& path);

    // Closes the workspace if open; an active id equal to `id` passes to the
    // first tab left, else to any open workspace, else to none.
    void remove_workspace(const std::string& id);

    // Makes the open workspace `id` the active tab; false (nothing changes)
    // when it is not open.
    bool activate(const std::string& id);

    // The tab order as given; the caller has checked that each id is open.
    void reorder(std::vector<std::string> ids);

private:
    void tabs_changed() const;
};

// "Unknown workspace: {id}".
SkivError unknown_workspace(std::string_view id);

// The entry of `id` (exact text), or unknown_workspace(id).
Result<WorkspaceEntry*> get_entry_inner(WorkspaceRegistry& registry, std::string_view id);

}  // namespace skiv::desktop
