#pragma once
// Loads and saves a workspace's state file, .skiv/workspace.json.
//
// Every writer changes the state through update_async() (or update() off the
// runtimes), which holds an exclusive lock on .skiv/workspace.json.lock
// across load, change and save, so writers of one process or of several
// never replace each other's changes.
//
// Within a process the writers of one workspace first queue on an
// in-process asynchronous lock, and only the one whose turn it is asks for
// the file lock, without blocking (LOCK_NB, tried again on a timer). So no
// runtime thread ever sleeps in flock(): a writer that holds the file lock
// can always run to its end, even on a single-threaded runtime. A lock held
// by another process is waited for at most lock_wait_limit(), then the
// writer fails with "State file is locked by another process: <file>" and
// changes nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"
#include "util/async_lock.hpp"
#include "util/unique_fd.hpp"

namespace skiv {

class StateManager {
public:
    // Only computes paths; touches no file.
    explicit StateManager(std::filesystem::path workspace_root);

    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& state_file() const { return state_file_; }
    std::filesystem::path agents_dir() const { return state_dir_ / "agents"; }

    // Missing file: NotInitialized; unreadable, a directory or not UTF-8: Io;
    // content not a WorkspaceState: State with the reader's text and place.
    Result<WorkspaceState> load_snapshot() const;
    // As load_snapshot, and remembers which file it read for load_if_changed.
    Result<WorkspaceState> load();
    // nullopt when the file is the one the last load() read (same modification
    // and change times, size, inode and device); otherwise load().
    Result<std::optional<WorkspaceState>> load_if_changed();
    // True when the file is the one the last load() read; false when it
    // changed or no load() read it yet. A missing file is NotInitialized.
    // Costs one stat.
    Result<bool> unchanged_since_load() const;

    // Replaces the state file whole: writes a new temporary file
    // workspace.json.tmp.<random hex>, flushes it and renames it over
    // workspace.json, after removing temporary files that earlier saves left
    // behind. Follows no symbolic link in .skiv. Creates no directory.
    Result<void> save(const WorkspaceState& state) const;

    // Writes a workspace's first state file, under the state lock, into an
    // existing .skiv. False, and nothing written, when anything is already at
    // the state file's name (a link too): a state is never overwritten here.
    Result<bool> create(const WorkspaceState& state) const;

    // Load, change and save under the workspace's state lock, for a thread
    // that runs no asynchronous work (tests, tools): it sleeps while it
    // waits. Coroutines use update_async. `apply` is called as
    // apply(WorkspaceState&) and returns Result<R>; the state is saved only
    // when it succeeds. `apply` must not call save() or update() itself (the
    // lock is not re-entrant). A missing .skiv is NotInitialized; a lock that
    // another process holds past lock_wait_limit() fails as locked_elsewhere().
    template <class F>
    auto update(F&& apply) const -> std::invoke_result_t<F&, WorkspaceState&> {
        auto lock = StateLock::acquire(*this, /*missing_is_uninitialized=*/true);
        if (!lock.ok()) return std::move(lock).error();
        return apply_locked(apply);
    }

    // As update(), for a coroutine on any runtime: waiting for the lock
    // suspends the coroutine and never blocks a thread. Load, change and save
    // run on the coroutine's thread. This StateManager must outlive the
    // awaitable. (g++ 12: a function object
    // that owns anything, e.g. a lambda capturing a string by value, must be
    // a named local, not a temporary inside the co_await.)
    template <class F>
    auto update_async(F apply) const -> boost::asio::awaitable<std::invoke_result_t<F&, WorkspaceState&>> {
        auto lock = co_await StateLock::acquire_async(*this);
        if (!lock.ok()) co_return std::move(lock).error();
        co_return apply_locked(apply);
    }

    // How long a writer waits for a state lock that another process holds;
    // 30 s unless a test set another limit.
    static std::chrono::milliseconds lock_wait_limit();
    // For tests: sets the limit and returns the one it replaces.
    static std::chrono::milliseconds set_lock_wait_limit(std::chrono::milliseconds limit);
    // "State file is locked by another process: <state file>".
    SkivError locked_elsewhere() const;

private:
    // Identity of the file content a load read. The change time catches an
    // in-place rewrite of the same size whose modification time was set back.
    struct FileStamp {
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        std::int64_t ctime_sec = 0;
        std::int64_t ctime_nsec = 0;
        std::int64_t size = 0;
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        bool operator==(const FileStamp&) const = default;
    };

    // This process's turn for the workspace and the exclusive flock on
    // .skiv/workspace.json.lock, both released on destruction.
    class StateLock {
    public:
        // Sleeps while it waits; for threads that run no asynchronous work.
        static Result<StateLock> acquire(const StateManager& m, bool missing_is_uninitialized);
        // A missing .skiv is NotInitialized.
        static boost::asio::awaitable<Result<StateLock>> acquire_async(const StateManager& m);

    private:
        StateLock(std::shared_ptr<AsyncLock> queue, AsyncLock::Guard turn, UniqueFd fd)
            : queue_(std::move(queue)), turn_(std::move(turn)), fd_(std::move(fd)) {}
        // The lock file opened for locking; closing it releases the lock.
        static Result<UniqueFd> open(const StateManager& m, bool missing_is_uninitialized);
        // Destroyed in reverse: the file lock goes first, then the turn.
        std::shared_ptr<AsyncLock> queue_;
        AsyncLock::Guard turn_;
        UniqueFd fd_;
    };

    // Load, change and save; the caller holds the lock.
    template <class F>
    auto apply_locked(F& apply) const -> std::invoke_result_t<F&, WorkspaceState&> {
        using Out = std::invoke_result_t<F&, WorkspaceState&>;
        auto state = load_snapshot();
        if (!state.ok()) return std::move(state).error();
        Out out = apply(*state);
        if (!out.ok()) return out;
        auto text = render(*state);
        if (!text.ok()) return std::move(text).error();
        auto written = replace_file(*text);
        if (!written.ok()) return std::move(written).error();
        return out;
    }

    struct Loaded;
    Result<Loaded> read_state() const;
    static FileStamp stamp_of(const struct stat& st);
    // The file's text (logs the save); fails for a path that is not UTF-8.
    static Result<std::string> render(const WorkspaceState& state);
    // Writes, flushes and renames a temporary file; the caller holds the lock.
    Result<void> replace_file(std::string_view text) const;

    std::filesystem::path state_dir_;
    std::filesystem::path state_file_;
    std::filesystem::path lock_file_;
    std::optional<FileStamp> last_seen_;
};

}  // namespace skiv
