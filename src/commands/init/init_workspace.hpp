#pragma once
// `skiv init`: makes a directory a workspace by writing its .skiv and first
// state file.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"

namespace skiv::commands::init {

struct Made {
    WorkspaceState state;  // as written
    std::filesystem::path state_file;
};

// Makes a workspace of `dir` (an existing directory): the root of the git
// repository that holds it, one repository; else, when `dir` is in no
// repository but has repositories among its own entries, `dir` itself with
// one RepoInfo per repository, by name. The workspace's tmux session is
// tmux::workspace_session_name of its canonical root. The state is written
// through StateManager::create into .skiv (made when missing), so an existing
// state file is never replaced. Refusals (no such directory, no repository,
// a workspace already, a .skiv that is no directory or a link) are
// SkivError::other with a sentence for the user.
boost::asio::awaitable<Result<Made>> init_workspace(std::filesystem::path dir);

// What `skiv init` tells the user it made, and the next step; lines ending
// in a line feed.
std::string report(const Made& made);

}  // namespace skiv::commands::init
