// The attention monitor: which sessions wait for the user, told as attention-changed.
#include "attention/monitor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "infra/tmux/controller.hpp"

namespace skiv::desktop::attention {

namespace asio = boost::asio;

namespace {

// Polls tmux to decide which active sessions wait for the user, and emits a workspace's whole list
// when it differs from the last one stored. start puts run_monitor on a strand; its timer loop
// calls Monitor::pass, which copies what it needs from the registry and then awaits inspect for
// one workspace at a time. inspect judges a session by its pane's command and captured text, keeps
// idle times in trackers_ between passes, and hands the finished list to Reports::replace. Reports
// has its own mutex, so reports_json can read the lists while the monitor runs.
constexpr std::uint32_t kCaptureLines = 20;

}  // namespace

std::string_view reason_name(Reason reason) {
    switch (reason) {
        case Reason::ProcessExited: return "ProcessExited";
        case Reason::PermissionPrompt: return "PermissionPrompt";
        case Reason::IdleAtPrompt: return "IdleAtPrompt";
    }
    return "";
}

std::string attention_event(std::string_view workspace_id, const AttentionMap& reasons) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& [name, reason] : reasons) {
        nlohmann::ordered_json e;
        e["session_name"] = name;
        e["reason"] = reason_name(reason);
        events.push_back(std::move(e));
    }
    nlohmann::ordered_json payload;
    payload["workspace_id"] = workspace_id;
    payload["events"] = std::move(events);
    return json_text(payload);
}

bool Reports::replace(const AppHandle& app, const std::string& workspace_id, AttentionMap found) {
    std::lock_guard lock(mutex_);
    // A workspace seen for the first time gets an empty entry here. If nothing waits in it,
    // `found` equals that entry and no event goes out, yet all() lists the workspace from then on.
    AttentionMap& previous = reported_[workspace_id];
    if (found == previous) return false;
    // Sent while the lock is held: a page that asks afterwards has the event
    // queued before its answer.
    if (app.emit) send_event(app, kAttentionChanged, attention_event(workspace_id, found));
    previous = std::move(found);
    return true;
}

std::map<std::string, AttentionMap> Reports::all() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

std::string reports_json(const Reports& reports) {
    std::string out = "[";
    // all() returns a copy, so the mutex is free again before any JSON is built.
    for (const auto& [id, reasons] : reports.all()) {
        if (out.size() > 1) out += ',';
        out += attention_event(id, reasons);
    }
    out += ']';
    return out;
}

asio::awaitable<void> Monitor::pass(AsyncLocked<WorkspaceRegistry>& registry, Clock::time_point now) {
    std::vector<WorkspaceSnapshot> snapshots;
    {
        auto held = co_await registry.lock();
        for (auto& [id, entry] : held->workspaces) {
            auto state = entry.state.load_snapshot();
            // A workspace whose state cannot be loaded is left out of this pass; its last report
            // and its idle trackers stay as they were.
            if (!state.ok()) continue;
            WorkspaceSnapshot snap{id, state->tmux_session_name, {}};
            for (const Session& s : state->sessions)
                snap.sessions.push_back({s.name, s.tmux_window, s.status.kind == SessionStatus::Kind::Active});
            snapshots.push_back(std::move(snap));
        }
    }
    for (const WorkspaceSnapshot& snap : snapshots) co_await inspect(snap, now);
}

asio::awaitable<void> Monitor::inspect(const WorkspaceSnapshot& snapshot, Clock::time_point now) {
    TmuxController tmux;
    auto listed = co_await tmux.list_panes(snapshot.tmux_session);
    // A failed listing is not taken as "nobody waits": returning here keeps the previous report
    // and the idle times.
    if (!listed.ok()) co_return;
    // Only a window's first pane is looked at.
    std::map<std::string, tmux::PaneInfo> first_pane;
    // try_emplace ignores later panes with the same window name. The vector keeps its moved-from
    // elements, so listed->empty() below still tells whether tmux listed a pane.
    for (tmux::PaneInfo& pane : *listed) first_pane.try_emplace(pane.window_name, std::move(pane));

    auto& trackers = trackers_[snapshot.workspace_id];
    AttentionMap found;
    for (const SessionInfo& session : snapshot.sessions) {
        if (!session.is_active || listed->empty()) continue;
        auto group = first_pane.find(session.name);
        // A window named after the session is preferred; the recorded window name is only the
        // fallback.
        if (group == first_pane.end()) group = first_pane.find(session.tmux_window);
        if (group == first_pane.end()) continue;
        const tmux::PaneInfo& pane = group->second;
        if (skiv::attention::is_shell(pane.current_command)) {
            found[session.name] = Reason::ProcessExited;
            trackers.erase(session.name);
            continue;
        }
        auto captured = co_await tmux.capture_pane(pane.pane_id, kCaptureLines);
        if (!captured.ok()) continue;
        // Tested before idleness, so a screen that matches both is reported as PermissionPrompt.
        if (skiv::attention::has_permission_prompt_in_window(*captured)) {
            found[session.name] = Reason::PermissionPrompt;
            trackers.erase(session.name);
        } else if (skiv::attention::is_idle_at_prompt(*captured)) {
            // try_emplace keeps the `since` of an earlier pass. First seen idle at 0 s, a session
            // is unreported at 8 s and reported at 10 s, as 10 >= kIdleAfter. `fired` then holds
            // until another branch erases the tracker, which restarts the count.
            auto [it, fresh] = trackers.try_emplace(session.name, IdleTracker{now, false});
            if (!it->second.fired && now - it->second.since >= kIdleAfter) it->second.fired = true;
            if (it->second.fired) found[session.name] = Reason::IdleAtPrompt;
        } else {
            trackers.erase(session.name);
        }
    }
    reports_->replace(app_, snapshot.workspace_id, std::move(found));
}

namespace {

asio::awaitable<void> run_monitor(AppHandle app, SharedLocked<WorkspaceRegistry> registry,
                                  std::shared_ptr<Reports> reports, std::shared_ptr<StopSignal> stop) {
    Monitor monitor(std::move(app), std::move(reports));
    // On a strand, where a stop's wake-up cancels the wait.
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    wake_on_stop(*stop, ex, timer);
    auto due = Clock::now();
    while (!stop->is_set()) {
        timer->expires_at(due);
        boost::system::error_code ec;
        // A cancelled wait ends up in `ec` instead of throwing, so the stop check below decides
        // what follows.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stop->is_set()) break;
        // Counted from the planned time, not from now. If the pass due at 0 s takes 5 s, those due
        // at 2 s and 4 s start without waiting, and if they are quick the loop waits again for 6
        // s.
        due += kAttentionPeriod;
        try {
            co_await monitor.pass(*registry, Clock::now());
        } catch (...) {
            // the monitor never ends on an error
        }
    }
}

}  // namespace

void start(asio::any_io_executor executor, AppHandle app, SharedLocked<WorkspaceRegistry> registry,
           std::shared_ptr<Reports> reports, std::shared_ptr<StopSignal> stop) {
    // The loop dereferences `stop`, so a null one is replaced by a signal that is never set from
    // here.
    if (!stop) stop = std::make_shared<StopSignal>();
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, run_monitor(std::move(app), std::move(registry), std::move(reports), std::move(stop)),
                   asio::detached);
}

}  // namespace skiv::desktop::attention
