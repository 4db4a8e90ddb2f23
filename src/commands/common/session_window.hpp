#pragma once
// Finding a session of the workspace by name, and its tmux window.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"

namespace skiv::commands {

// The first session of `state` named exactly `name`; refused as NotFound
// ("Session not found: <name>") when there is none.
Result<const Session*> find_session(const WorkspaceState& state, std::string_view name);

// The exact target of the session's window in the workspace's tmux session.
boost::asio::awaitable<Result<std::string>> window_of(const WorkspaceState& state, const Session& session);

struct SessionWindow {
    Session session;
    std::string window;  // "@N"
};

// find_session, then window_of.
boost::asio::awaitable<Result<SessionWindow>> find_session_window(const WorkspaceState& state, std::string name);

}  // namespace skiv::commands
