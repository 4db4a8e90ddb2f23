#pragma once
// The parsed state of one workspace, kept between reads and loaded again only
// when the state file changed (StateManager's stat-based check), for a
// long-running process that reads the state on every request.
//
// Readers share one immutable snapshot; a reload replaces the cache's
// pointer and never changes a snapshot someone still holds. Writers do not
// come here: they go through StateManager::update, and the next read sees
// the file they saved.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "domain/workspace.hpp"
#include "error/result.hpp"
#include "infra/state/state_manager.hpp"

namespace skiv {

class StateCache {
public:
    using Snapshot = std::shared_ptr<const WorkspaceState>;

    StateCache() = default;
    StateCache(const StateCache&) = delete;
    StateCache& operator=(const StateCache&) = delete;

    // The state of the workspace at `root` as the file holds it now. Errors
    // are StateManager::load's; after one the next call loads afresh.
    Result<Snapshot> get(const std::filesystem::path& root);
    // Drops the cached copy (readers keep theirs); the next get() loads.
    void release();

private:
    std::mutex mutex_;
    std::optional<StateManager> store_;
    std::filesystem::path root_;
    Snapshot state_;
};

}  // namespace skiv
