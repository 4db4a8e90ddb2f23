// The holder of the scratch terminals, one per workspace id.
#include "terminals/scratch_panes.hpp"

#include <optional>
#include <vector>

#include "common/constants.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop {

std::string scratch_window_name(std::string_view workspace_id) {
    // Twelve characters, not bytes: a continuation byte never starts one.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < workspace_id.size(); ++i) {
        if ((static_cast<unsigned char>(workspace_id[i]) & 0xC0) == 0x80) continue;
        if (chars == 12) return std::string(workspace_id.substr(0, i));
        ++chars;
    }
    return std::string(workspace_id);
}

std::string scratch_target(std::string_view window_name) {
    // "=session:" names the session exactly; "=" before the window asks for
    // its exact name too.
    auto session = tmux::session_target(kScratchSession);
    return session.value() + "=" + std::string(window_name);
}

namespace {

SkivError with_prefix(std::string_view prefix, const SkivError& e) {
    return SkivError::other(std::string(prefix) + e.text());
}

}  // namespace

boost::asio::awaitable<Result<std::string>> make_scratch_window_main(const tmux::TmuxController& tmux,
                                                                   std::string session, std::string window_name,
                                                                   std::string pane) {
    auto target = tmux::session_target(session);
    if (!target.ok()) co_return with_prefix("Failed to move window: ", target.error());

    // Where the pane is now: the answer names the pane, since tmux answers
    // for no pane at all when the target is gone.
    std::string format = "#{pane_id}\t#{session_name}\t#{window_id}";
    auto where = co_await tmux.display(pane, std::move(format));
    std::string window;
    if (where.ok() && where->starts_with(pane + "\t")) {
        std::string_view rest = std::string_view(*where).substr(pane.size() + 1);
        const auto tab = rest.rfind('\t');
        if (tab != std::string_view::npos && rest.substr(0, tab) == session) window = std::string(rest.substr(tab + 1));
    }

    if (window.empty()) {
        auto exists = co_await tmux.session_exists(session);
        const bool creating = !exists.ok() || !*exists;
        auto made = co_await tmux.ensure_session(session);
        if (!made.ok()) co_return with_prefix("Failed to create workspace session: ", made.error());
        std::string source = scratch_target(window_name);
        auto moved = co_await tmux.move_window(std::move(source), session);
        if (!moved.ok()) co_return with_prefix("Failed to move window: ", moved.error());
        auto id = co_await tmux.window_id_for_pane(pane);
        if (!id.ok()) co_return with_prefix("Failed to get window ID: ", id.error());
        window = std::move(*id);
        // The first window of a session made just now goes.
        if (creating) {
            auto listed = co_await tmux.window_ids(session);
            if (listed.ok()) {
                for (const std::string& other : *listed) {
                    if (other == window || !tmux::is_window_id(other)) continue;
                    std::string doomed = *target + other;
                    auto killed = co_await tmux.kill_window(std::move(doomed));
                    (void)killed;
                }
            }
        }
    }
    // Addressed by its id: another window may be called "main" too.
    // (arguments named first: g++ 12 mishandles temporaries inside co_await)
    std::string moved_window = *target + window, name = "main";
    auto renamed = co_await tmux.rename_window(moved_window, std::move(name));
    (void)renamed;
    auto fixed = co_await tmux.disable_auto_rename_for(std::move(moved_window));
    (void)fixed;
    co_return window;
}

boost::asio::awaitable<void> scratch_teardown(Holders& holders, std::string workspace_id) {
    std::optional<ScratchPane> entry;
    {
        auto scratch = co_await holders.scratch_panes->lock();
        auto it = scratch->panes.find(workspace_id);
        if (it != scratch->panes.end()) {
            entry = std::move(it->second);
            scratch->panes.erase(it);
        }
    }
    if (!entry) {
        // Found by its name: one attempt, so no tmux server costs no retries.
        std::vector<std::string> args{"kill-window", "-t", scratch_target(scratch_window_name(workspace_id))};
        auto killed = co_await tmux::run_tmux_once(std::move(args));
        (void)killed;
        co_return;
    }

    {
        // The relay stops first; tmux is not waited for while holding the relays.
        auto relays = co_await holders.pty_bridges->lock();
        std::string pane = entry->pane_id;
        co_await relays->disconnect(pane, std::nullopt);
    }
    std::vector<std::string> args{"kill-window", "-t", scratch_target(entry->window_name)};
    auto killed = co_await tmux::run_tmux(std::move(args));
    (void)killed;  // a window already gone is no failure of the teardown
}

std::shared_ptr<AsyncLock> main_window_turn(const std::string& session) {
    return AsyncLock::named("main-window:" + session);
}

}  // namespace skiv::desktop
