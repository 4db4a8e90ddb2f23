#pragma once
// The holder of the scratch terminals: one plain shell per workspace id, each
// a window of the tmux session "skiv-scratch". In memory only.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/tmux/controller.hpp"
#include "util/async_lock.hpp"

namespace skiv::desktop {

struct Holders;

inline constexpr std::string_view kScratchSession = "skiv-scratch";

struct ScratchPane {
    std::string window_name;  // scratch_window_name() of the workspace id
    std::string pane_id;      // first pane of that window, as tmux printed it
};

struct ScratchPaneRegistry {
    std::map<std::string, ScratchPane> panes;  // by workspace id
};

// The first twelve characters of the id, or the whole id when shorter.
std::string scratch_window_name(std::string_view workspace_id);

// The exact tmux target of a scratch window: session and window matched by
// their whole names, never by prefix or pattern.
std::string scratch_target(std::string_view window_name);

// Makes the scratch window `window_name`, whose first pane is `pane`, the
// window "main" of the tmux session `session`: moved there from
// "skiv-scratch" (the session made when missing, and then its first window
// killed), or found there when it was moved already. Promotion and the
// state polling's main-window repair both go through here, so they agree on
// one main window. Returns its window id; fails with the promotion's texts
// ("Failed to create workspace session: ", "Failed to move window: ",
// "Failed to get window ID: ") while the window is not in `session`.
boost::asio::awaitable<Result<std::string>> make_scratch_window_main(const tmux::TmuxController& tmux,
                                                                   std::string session, std::string window_name,
                                                                   std::string pane);

// The turn a promotion into the tmux session `session` and the main-window
// repair of its workspace take, so they never both make a main window.
std::shared_ptr<AsyncLock> main_window_turn(const std::string& session);

// Forgets the workspace's scratch terminal, stops its relay and kills its
// window. Without an entry (a window left by an earlier run of the program)
// the window of the workspace's scratch name is killed all the same. Takes
// one holder's lock at a time and holds none while tmux runs (with a time
// limit). Never fails.
boost::asio::awaitable<void> scratch_teardown(Holders& holders, std::string workspace_id);

}  // namespace skiv::desktop
