#pragma once
// Opening a shell beside a session's agent program: a pane split off the
// session's window, recorded as a Shell agent of the session.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "util/uuid.hpp"

namespace skiv::commands::shell {

struct OpenedShell {
    Uuid agent_id;
    std::string pane;  // "%N"
};

// The pane opens in the session's worktree, side by side with the window's
// panes; the agent named `name` is recorded Running on the freshest state.
// A session the state does not have is refused as NotFound.
boost::asio::awaitable<Result<OpenedShell>> open_shell(std::filesystem::path root, std::string session_name,
                                                       std::string name);

}  // namespace skiv::commands::shell
