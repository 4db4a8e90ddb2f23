#include "infra/state/state_cache.hpp"

#include <malloc.h>

#include <utility>

namespace skiv {
namespace {

// A load frees the old records and its own garbage in many pieces; when
// that leaves much of the heap free, the pages go back to the system rather
// than keep the high-water mark. Less is kept for the next load, which would
// only fault it in again.
constexpr std::size_t kTrimFrom = std::size_t{16} << 20;

void release_free_memory() {
    if (::mallinfo2().fordblks >= kTrimFrom) ::malloc_trim(0);
}

}  // namespace

Result<StateCache::Snapshot> StateCache::get(const std::filesystem::path& root) {
    std::lock_guard lock(mutex_);
    if (!store_ || root_ != root) {
        store_.emplace(root);
        root_ = root;
        state_.reset();
    }
    if (state_) {
        auto unchanged = store_->unchanged_since_load();
        if (!unchanged.ok()) {
            state_.reset();
            return std::move(unchanged).error();
        }
        if (*unchanged) return state_;
    }
    // Let go of the old copy before reading the new one: unless a reader
    // still holds it, two whole states never live side by side.
    state_.reset();
    auto loaded = store_->load();
    if (!loaded.ok()) return std::move(loaded).error();
    state_ = std::make_shared<const WorkspaceState>(std::move(loaded).value());
    release_free_memory();
    return state_;
}

void StateCache::release() {
    std::lock_guard lock(mutex_);
    state_.reset();
}

}  // namespace skiv
