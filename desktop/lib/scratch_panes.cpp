#include "lib/scratch_panes.hpp"

#include <optional>
#include <vector>

#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "lib/constants.hpp"
#include "lib/holders.hpp"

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
    if (!entry) co_return;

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

}  // namespace skiv::desktop
