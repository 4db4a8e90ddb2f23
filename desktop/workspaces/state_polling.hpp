#pragma once
// State polling: once a second every open workspace's state file is looked
// at; a changed one is loaded, its main session and dead session windows are
// repaired, the repairs are saved, and the state goes to the interface as
// workspace-state-changed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/app_handle.hpp"
#include "common/constants.hpp"
#include "domain/session.hpp"
#include "domain/workspace.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/runner.hpp"
#include "util/async_lock.hpp"
#include "util/stop_signal.hpp"
#include "util/uuid.hpp"
#include "workspaces/registry.hpp"

namespace skiv::desktop {

inline constexpr std::chrono::seconds kPollInterval{1};
// The prefix a workspace's tmux session name must carry, whatever the
// settings say.
inline constexpr std::string_view kTmuxSessionPrefix = "skiv-";

// What the repairs changed in the state a pass loaded. The tmux work runs
// before the state is saved, so the save makes the same changes again on
// the state as it is then (see apply_to).
struct StateRepairs {
    struct Window {
        Uuid session_id;
        std::string old_window;
        std::string new_window;
    };
    std::optional<std::pair<std::string, std::string>> renamed;  // tmux session name, from and to
    std::optional<Window> main_window;  // the main session's window, reopened
    std::optional<Session> new_main;    // a main session adopted or created, to go first
    std::optional<Uuid> promoted;       // the session made the main one
    std::vector<Window> revived;

    // Makes the repairs on `state`, freshly loaded. A repair that another
    // writer has made moot since the pass loaded is left out: a name or
    // window id that is no longer the one repaired, a main session where
    // there was none, a session that is gone or archived.
    void apply_to(WorkspaceState& state) const;
};

// Keeps a main session with a live window: gives a tmux session name that
// does not begin with "skiv-" the workspace's own (workspace_session_name),
// reopens a dead main window, or adopts a window named "main", promotes the
// first session, or creates the window. A window it would open is the
// workspace's scratch shell instead when one waits in "skiv-scratch" under
// `scratch_window` (promoted as the interface would promote it). True when
// the state changed in a way worth saving. Records each change in `repairs`
// when given.
boost::asio::awaitable<bool> ensure_main_session(WorkspaceState& state, const TmuxController& tmux,
                                                 StateRepairs* repairs = nullptr, std::string scratch_window = {});

// Reopens the window of every session, neither main nor Archived, whose
// window tmux can no longer list, named after the session in its worktree.
// True when one was reopened.
boost::asio::awaitable<bool> revive_dead_sessions(WorkspaceState& state, const TmuxController& tmux,
                                                  StateRepairs* repairs = nullptr);

// One pass over every open workspace. The registry is held only while a
// workspace is looked up and its changed state read; the repairs (tmux, the
// state file's lock) and the sending run without it. Each tmux command gets
// `tmux_limit`; once one has run out of it, the workspace's remaining
// commands fail at once, so a stuck tmux server costs about one limit per
// changed workspace. Returns how many states were loaded.
boost::asio::awaitable<std::size_t> poll_state_once(const AppHandle& app, AsyncLocked<WorkspaceRegistry>& registry,
                                                    tmux::TimeLimit tmux_limit = {});

// Starts the polling task on `executor` and returns at once; the task runs
// a pass at once, then one per second (passes that run late are caught up
// without pause), until `stop` is set (a pass under way ends first) or its
// runtime ends.
void start_state_polling(boost::asio::any_io_executor executor, AppHandle app,
                         SharedLocked<WorkspaceRegistry> registry, std::shared_ptr<StopSignal> stop = nullptr);

}  // namespace skiv::desktop
