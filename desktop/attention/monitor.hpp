#pragma once
// The attention monitor: every 2 seconds it looks at the first pane of the
// window of every active session of every open workspace and tells the
// interface ("attention-changed") when a workspace's list of sessions that
// wait for the user changed.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// What the monitor last reported for each workspace. The first pass reports
// at once, while the page may still be loading for seconds, and later passes
// report only changes; a page that starts listening asks for these.
class Reports {
public:
    // Makes `found` the workspace's report and sends it as attention-changed
    // when it differs from the last one; false when it does not. Whoever
    // reads the reports after this has also been sent the event.
    bool replace(const AppHandle& app, const std::string& workspace_id, AttentionMap found);
    // Every workspace's last report, by workspace id.
    std::map<std::string, AttentionMap> all() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, AttentionMap> reported_;
};

// [{"workspace_id": id, "events": [...]}, ...]: the reports as the events
// that sent them.
std::string reports_json(const Reports& reports);

// The monitor's memory between passes. The clock is the caller's, so tests
// can step it.
class Monitor {
public:
    explicit Monitor(AppHandle app, std::shared_ptr<Reports> reports = std::make_shared<Reports>())
        : app_(std::move(app)), reports_(std::move(reports)) {}

    // One pass: snapshots of every open workspace loaded under the registry's
    // lock, then tmux and the events without any lock.
    boost::asio::awaitable<void> pass(AsyncLocked<WorkspaceRegistry>& registry, Clock::time_point now);
    // The workspace steps for one snapshot.
    boost::asio::awaitable<void> inspect(const WorkspaceSnapshot& snapshot, Clock::time_point now);

private:
    AppHandle app_;
    std::map<std::string, std::map<std::string, IdleTracker>> trackers_;  // by workspace id, session name
    std::shared_ptr<Reports> reports_;
};

// Starts the monitor on `executor`: a pass at once, then one every 2 seconds
// (late passes caught up without pause), until `stop` is set (a pass under
// way ends first) or its runtime ends.
void start(boost::asio::any_io_executor executor, AppHandle app, SharedLocked<WorkspaceRegistry> registry,
           std::shared_ptr<Reports> reports, std::shared_ptr<StopSignal> stop = nullptr);

}  // namespace skiv::desktop::attention
