#pragma once
// Another process holding a workspace's state lock (the `flock` program on
// .skiv/workspace.json.lock) until release(), and a test's own limit for
// how long a writer waits for it.

#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "infra/state/state_manager.hpp"
#include "support/child_process.hpp"

namespace skiv::test {

class StateLockHolder {
public:
    explicit StateLockHolder(const std::filesystem::path& workspace_root) {
        SpawnSpec spec;
        spec.program = "flock";
        spec.args = {(workspace_root / ".skiv" / "workspace.json.lock").string(), "sh", "-c",
                     "echo held; cat >/dev/null"};
        child_ = std::make_unique<ChildProcess>(spec);
        EXPECT_EQ(child_->read_line(), "held");
    }
    ~StateLockHolder() { release(); }
    StateLockHolder(const StateLockHolder&) = delete;
    StateLockHolder& operator=(const StateLockHolder&) = delete;

    // Ends the holder; the lock is free once this returns.
    void release() {
        if (!child_) return;
        child_->close_stdin();
        EXPECT_EQ(child_->wait(), 0);
        child_.reset();
    }

private:
    std::unique_ptr<ChildProcess> child_;
};

// Sets how long a writer waits for another process's state lock while it lives.
class LockWaitLimit {
public:
    explicit LockWaitLimit(std::chrono::milliseconds limit) : saved_(StateManager::set_lock_wait_limit(limit)) {}
    ~LockWaitLimit() { StateManager::set_lock_wait_limit(saved_); }
    LockWaitLimit(const LockWaitLimit&) = delete;
    LockWaitLimit& operator=(const LockWaitLimit&) = delete;

private:
    std::chrono::milliseconds saved_;
};

}  // namespace skiv::test
