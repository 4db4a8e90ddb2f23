// State polling: changed state files loaded, repaired and announced.
#include "workspaces/state_polling.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/common/agent_program.hpp"
#include "infra/tmux/resolve.hpp"
#include "infra/tmux/target.hpp"
#include "terminals/scratch_panes.hpp"
#include "util/log.hpp"
#include "workspaces/state_event.hpp"

namespace skiv::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kMainWindow = "main";

void write_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// "=T:@N": tmux finds a window id given with its session only when the
// window belongs to that session. Nothing for an empty or malformed name or
// id, which tmux would read as the current session or window.
std::optional<std::string> window_in_session(std::string_view session, std::string_view window_id) {
    auto s = tmux::session_target(session);
    auto w = tmux::window_target(window_id);
    if (!s.ok() || !w.ok()) return std::nullopt;
    return *s + *w;
}

// A window counts as gone exactly when tmux cannot list its panes. The
// record names it by its id or by its name.
asio::awaitable<bool> window_alive(const TmuxController& tmux, std::string session, std::string window) {
    auto target = co_await tmux::recorded_window(std::move(session), std::move(window), tmux);
    if (!target.ok()) co_return false;
    auto pane = co_await tmux.first_pane_id(std::move(*target));
    co_return pane.ok();
}

// Renaming off for the window just made; its failure does not matter.
asio::awaitable<void> keep_window_name(const TmuxController& tmux, std::string session, std::string window_id) {
    auto target = window_in_session(session, window_id);
    if (!target) co_return;
    auto fixed = co_await tmux.disable_auto_rename_for(std::move(*target));
    (void)fixed;
}

// The window "main" in the workspace's session, or the session with it when
// tmux has no such session (or cannot say).
asio::awaitable<Result<std::string>> open_main_window(const TmuxController& tmux, std::string session,
                                                      std::string dir) {
    // (arguments named first: g++ 12 mishandles temporaries inside co_await)
    std::string window(kMainWindow);
    auto exists = co_await tmux.session_exists(session);
    if (exists.ok() && *exists)
        co_return co_await tmux.create_window(std::move(session), std::move(window), std::move(dir));
    co_return co_await tmux.create_session_with_window(std::move(session), std::move(window), std::move(dir));
}

// The window "main" a repair opens: the workspace's scratch shell when one
// waits in "skiv-scratch", through the promotion's own steps, so a promotion
// that follows finds it in place; else a new window.
asio::awaitable<Result<std::string>> new_main_window(const TmuxController& tmux, std::string session,
                                                     std::string dir, std::string scratch_window) {
    if (!scratch_window.empty()) {
        std::string target = scratch_target(scratch_window);
        auto pane = co_await tmux.first_pane_id(std::move(target));
        if (pane.ok() && !pane->empty()) {
            auto promoted = co_await make_scratch_window_main(tmux, session, std::move(scratch_window), *pane);
            if (promoted.ok()) co_return promoted;
        }
    }
    auto made = co_await open_main_window(tmux, session, std::move(dir));
    if (made.ok()) co_await keep_window_name(tmux, session, *made);
    co_return made;
}

Session make_main_session(const WorkspaceState& state, std::string window_id) {
    Session main = Session::create(std::string(kMainWindow), state.workspace.default_branch, state.workspace.root,
                                   std::move(window_id));
    main.is_main = true;
    main.status = SessionStatus::Active;
    return main;
}

bool has_main(const WorkspaceState& state) {
    return std::any_of(state.sessions.begin(), state.sessions.end(), [](const Session& s) { return s.is_main; });
}

// A workspace whose changed state a pass loaded, copied out of the registry.
struct Loaded {
    std::string id;
    std::filesystem::path root;
    WorkspaceState state;
};

// The next workspace after `after` (by id) whose state file changed, loaded
// and recorded as loaded; the registry is held only for the look and the read.
asio::awaitable<std::optional<Loaded>> next_changed(AsyncLocked<WorkspaceRegistry>& registry,
                                                    const std::optional<std::string>& after) {
    auto locked = co_await registry.lock();
    auto& open = locked->workspaces;
    for (auto it = after ? open.upper_bound(*after) : open.begin(); it != open.end(); ++it) {
        auto loaded = it->second.state.load_if_changed();
        if (loaded.ok() && loaded->has_value()) co_return Loaded{it->first, it->second.root, std::move(**loaded)};
    }
    co_return std::nullopt;
}

// Repairs a changed state, saves the repairs and sends it, unless its tab
// was closed meanwhile. tmux and the state file's lock are waited for
// without the registry.
asio::awaitable<void> repair_and_send(const AppHandle& app, AsyncLocked<WorkspaceRegistry>& registry, Loaded loaded,
                                      tmux::TimeLimit limit) {
    WorkspaceState& state = loaded.state;
    const TmuxController tmux = limit ? TmuxController(*limit, /*stop_after_timeout=*/true) : TmuxController();
    StateRepairs repairs;
    bool main_changed = co_await ensure_main_session(state, tmux, &repairs, scratch_window_name(loaded.id));
    bool revived = co_await revive_dead_sessions(state, tmux, &repairs);
    if (main_changed || revived) {
        // Made again on the state as it is now, under the state's lock: a
        // session or agent another writer saved since the load stays. The
        // recorded modification time stays too, so the next pass sends the
        // saved file once more.
        std::optional<WorkspaceState> saved;
        auto repair = [&](WorkspaceState& fresh) -> Result<void> {
            repairs.apply_to(fresh);
            saved = fresh;
            return ok();
        };
        const StateManager store(loaded.root);
        auto written = co_await store.update_async(repair);
        if (written.ok() && saved) state = std::move(*saved);
        else if (!written.ok())
            log::debug(kLogPolling, "repairs not saved", {{"id", loaded.id}, {"error", written.error().text()}});
    }
    auto locked = co_await registry.lock();
    if (locked->workspaces.count(loaded.id)) emit_workspace_state(app, loaded.id, state);
}

asio::awaitable<void> polling_task(AppHandle app, SharedLocked<WorkspaceRegistry> registry,
                                    std::shared_ptr<StopSignal> stop) {
    // On a strand, where a stop's wake-up cancels the wait.
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    wake_on_stop(*stop, ex, timer);
    auto next = std::chrono::steady_clock::now();
    while (!stop->is_set()) {
        try {
            co_await poll_state_once(app, *registry);
        } catch (const std::exception& e) {
            // No failure ends the task.
            log::error(kLogPolling, "state polling pass failed", {{"error", e.what()}});
        }
        if (stop->is_set()) break;
        // A late pass leaves ticks in the past: they are due at once.
        next += kPollInterval;
        timer->expires_at(next);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

void StateRepairs::apply_to(WorkspaceState& state) const {
    if (renamed && state.tmux_session_name == renamed->first) state.tmux_session_name = renamed->second;
    if (main_window) {
        Session* main = state.find_session_by_id_mut(main_window->session_id);
        if (main && main->is_main && main->tmux_window == main_window->old_window) {
            main->tmux_window = main_window->new_window;
            main->status = SessionStatus::Active;
        }
    }
    if (new_main && !has_main(state)) state.sessions.insert(state.sessions.begin(), *new_main);
    if (promoted && !has_main(state)) {
        if (Session* s = state.find_session_by_id_mut(*promoted)) s->is_main = true;
    }
    for (const Window& w : revived) {
        Session* s = state.find_session_by_id_mut(w.session_id);
        if (!s || s->is_main || s->status == SessionStatus::Archived || s->tmux_window != w.old_window) continue;
        s->tmux_window = w.new_window;
        s->status = SessionStatus::Active;
    }
}

asio::awaitable<bool> ensure_main_session(WorkspaceState& state, const TmuxController& tmux, StateRepairs* repairs,
                                          std::string scratch_window) {
    bool changed = false;
    if (!state.tmux_session_name.starts_with(kTmuxSessionPrefix)) {
        // The name a new workspace gets: unique per workspace root, so this
        // repair never lands in the session of another workspace of the same name.
        std::string corrected = tmux::workspace_session_name(state.workspace.name, state.workspace.root);
        if (repairs) repairs->renamed.emplace(state.tmux_session_name, corrected);
        state.tmux_session_name = std::move(corrected);
        changed = true;
    }
    const std::string session = state.tmux_session_name;
    // A scratch promotion into this session waits meanwhile: the two agree on
    // one main window.
    auto turn_lock = main_window_turn(session);
    AsyncLock::Guard turn = co_await turn_lock->lock();

    auto main = std::find_if(state.sessions.begin(), state.sessions.end(), [](const Session& s) { return s.is_main; });
    if (main != state.sessions.end()) {
        std::size_t index = static_cast<std::size_t>(main - state.sessions.begin());
        std::string window = main->tmux_window;
        if (co_await window_alive(tmux, session, window)) co_return changed;
        std::string dir = commands::dir_arg(state.workspace.root);
        auto made = co_await new_main_window(tmux, session, std::move(dir), scratch_window);
        if (!made.ok()) co_return changed;
        Session& m = state.sessions[index];
        if (repairs) repairs->main_window = StateRepairs::Window{m.id, m.tmux_window, *made};
        m.tmux_window = *made;
        m.status = SessionStatus::Active;
        co_return true;
    }

    // No main session: adopt a window named exactly "main".
    if (auto by_name = tmux::session_target(session); by_name.ok()) {
        std::string main_by_name = *by_name + "=" + std::string(kMainWindow);
        auto pane = co_await tmux.first_pane_id(std::move(main_by_name));
        if (pane.ok()) {
            auto window = co_await tmux.window_id_for_pane(*pane);
            if (window.ok()) {
                Session adopted = make_main_session(state, *window);
                if (repairs) repairs->new_main = adopted;
                state.sessions.insert(state.sessions.begin(), std::move(adopted));
                co_return true;
            }
        }
    }

    if (!state.sessions.empty()) {
        state.sessions.front().is_main = true;
        if (repairs) repairs->promoted = state.sessions.front().id;
        co_return true;
    }

    std::string dir = commands::dir_arg(state.workspace.root);
    auto made = co_await new_main_window(tmux, session, std::move(dir), std::move(scratch_window));
    if (!made.ok()) co_return false;  // a corrected name alone is then not saved
    Session created = make_main_session(state, *made);
    if (repairs) repairs->new_main = created;
    state.sessions.insert(state.sessions.begin(), std::move(created));
    co_return true;
}

asio::awaitable<bool> revive_dead_sessions(WorkspaceState& state, const TmuxController& tmux,
                                           StateRepairs* repairs) {
    bool revived = false;
    const std::string session = state.tmux_session_name;
    auto checked = [](const Session& s) { return !s.is_main && s.status != SessionStatus::Archived; };
    // With several sessions to check, one listing of the session's windows
    // spares a tmux call per live one; a window it does not show is still
    // asked about on its own.
    std::set<std::string> listed;
    if (std::count_if(state.sessions.begin(), state.sessions.end(), checked) > 1) {
        auto ids = co_await tmux.window_ids(session);
        if (ids.ok()) listed.insert(ids->begin(), ids->end());
    }
    for (std::size_t i = 0; i < state.sessions.size(); ++i) {
        const Session& s = state.sessions[i];
        if (!checked(s)) continue;
        std::string window = s.tmux_window;
        std::string name = s.name;
        std::string dir = commands::dir_arg(s.worktree_path);
        if (listed.contains(window)) continue;
        if (co_await window_alive(tmux, session, window)) continue;

        auto made = co_await tmux.create_window(session, name, std::move(dir));
        if (!made.ok()) {
            write_stderr("[skiv-app] failed to revive session '" + name + "': " + made.error().text() + "\n");
            continue;
        }
        co_await keep_window_name(tmux, session, *made);
        write_stderr("[skiv-app] revived dead session '" + name + "' with window " + *made + "\n");
        Session& target = state.sessions[i];
        if (repairs) repairs->revived.push_back({target.id, target.tmux_window, *made});
        target.tmux_window = *made;
        target.status = SessionStatus::Active;
        revived = true;
    }
    co_return revived;
}

asio::awaitable<std::size_t> poll_state_once(const AppHandle& app, AsyncLocked<WorkspaceRegistry>& registry,
                                             tmux::TimeLimit tmux_limit) {
    std::size_t count = 0;
    std::optional<std::string> after;
    // In the registry's own order (by id), not the tab order.
    while (auto loaded = co_await next_changed(registry, after)) {
        after = loaded->id;
        co_await repair_and_send(app, registry, std::move(*loaded), tmux_limit);
        ++count;
    }
    co_return count;
}

void start_state_polling(asio::any_io_executor executor, AppHandle app, SharedLocked<WorkspaceRegistry> registry,
                         std::shared_ptr<StopSignal> stop) {
    if (!stop) stop = std::make_shared<StopSignal>();
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, polling_task(std::move(app), std::move(registry), std::move(stop)), asio::detached);
}

}  // namespace skiv::desktop
