#include "infra/state/state_cache.hpp"

#include <malloc.h>

#include <utility>

namespace skiv {

Result<StateCache::Snapshot> StateCache::get(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    if (!store_ || root_ != root) {
        store_.emplace(root);
        root_ = root;
        state_.reset();
    }
    if (state_) {
        auto unchanged = store_->unchanged_since_load();
        if (unchanged.ok() && *unchanged) return state_;
        if (!unchanged.ok()) {
            state_.reset();
            return std::move(unchanged).error();
        }
    }
    // Let go of the old copy before reading the new one: unless a reader
    // still holds it, two whole states never live side by side.
    state_.reset();
    auto loaded = store_->load();
    if (!loaded.ok()) return std::move(loaded).error();
    state_ = std::make_shared<const WorkspaceState>(std::move(loaded).value());
    // The file's text and the old records were freed in many pieces; hand
    // the pages back rather than keep the high-water mark.
    ::malloc_trim(0);
    return state_;
}

void StateCache::release() {
    std::lock_guard lock(mutex_);
    state_.reset();
}

}  // namespace skiv
