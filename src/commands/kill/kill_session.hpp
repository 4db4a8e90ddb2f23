#pragma once
// Ending a session for good: its agents' panes, windows and processes, its
// window, its worktrees (and on request their branches), and its records.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"

namespace skiv::commands::kill {

// Tears the session down (tmux, processes, worktrees; each failure only
// logged) and then removes its records through the store's locked update.
// Refused (SkivError::refusal()), with nothing done: a name no session has
// (NotFound, "Session not found: <name>"), the main session (MainSession,
// "Cannot kill the main session") and, without force, a Creating or Active
// session (Active, "Session '<name>' is active. Use force to kill an active
// session.").
boost::asio::awaitable<Result<void>> execute(std::string name, bool force, bool delete_branch,
                                             std::filesystem::path root);

}  // namespace skiv::commands::kill
