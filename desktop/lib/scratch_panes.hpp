#pragma once
// The holder of the scratch terminals: one plain shell per workspace id, each
// a window of the tmux session "skiv-scratch". In memory only.

#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Forgets the workspace's scratch terminal, stops its relay and kills its
// window; no work when it has none. Takes one holder's lock at a time and
// holds none while tmux runs (with a time limit). Never fails.
boost::asio::awaitable<void> scratch_teardown(Holders& holders, std::string workspace_id);

}  // namespace skiv::desktop
