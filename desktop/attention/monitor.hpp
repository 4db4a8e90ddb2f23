#pragma once
// The attention monitor: every 2 seconds it looks at the first pane of the
// window of every active session of every open workspace and tells the
// interface ("attention-changed") when a workspace's list of sessions that
// wait for the user changed.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "attention/attention.hpp"
#include "common/app_handle.hpp"
#include "util/async_lock.hpp"
#include "util/stop_signal.hpp"
#include "workspaces/registry.hpp"

namespace skiv::desktop::attention {

using Reason = skiv::attention::Reason;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAttentionChanged = "attention-changed";
inline constexpr std::chrono::seconds kAttentionPeriod{2};
inline constexpr std::chrono::seconds kIdleAfter{10};

struct SessionInfo {
    std::string name;
    std::string tmux_window;
    bool is_active = false;  // status Active exactly
};

struct WorkspaceSnapshot {
    std::string workspace_id;
    std::string tmux_session;
    std::vector<SessionInfo> sessions;
};

struct IdleTracker {
    Clock::time_point since;
    bool fired = false;
};

using AttentionMap = std::map<std::string, Reason>;  // by session name

// "ProcessExited", "PermissionPrompt", "IdleAtPrompt".
std::string_view reason_name(Reason reason);

// {"workspace_id": id, "events": [{"session_name": ..., "reason": ...}, ...]}.
std::string attention_event(std::string_view workspace_id, const AttentionMap& reasons);

// The monitor's memory between passes. The clock is the caller's, so tests
// can step it.
class Monitor {
public:
    explicit Monitor(AppHandle app) : app_(std::move(app)) {}

    // One pass: snapshots of every open workspace loaded under the registry's
    // lock, then tmux and the events without any lock.
    boost::asio::awaitable<void> pass(AsyncLocked<WorkspaceRegistry>& registry, Clock::time_point now);
    // The workspace steps for one snapshot.
    boost::asio::awaitable<void> inspect(const WorkspaceSnapshot& snapshot, Clock::time_point now);

private:
    AppHandle app_;
    std::map<std::string, std::map<std::string, IdleTracker>> trackers_;  // by workspace id, session name
    std::map<std::string, AttentionMap> reported_;                         // by workspace id
};

// Starts the monitor on `executor`: a pass at once, then one every 2 seconds
// (late passes caught up without pause), until `stop` is set (a pass under
// way ends first) or its runtime ends.
void start(boost::asio::any_io_executor executor, AppHandle app, SharedLocked<WorkspaceRegistry> registry,
           std::shared_ptr<StopSignal> stop = nullptr);

}  // namespace skiv::desktop::attention
