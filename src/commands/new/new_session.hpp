#pragma once
// Creating a session: branch and worktree(s), a window of the workspace's
// tmux session with the agent program started in it, and the Session record.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/merged_config.hpp"
#include "domain/session.hpp"
#include "error/result.hpp"
#include "infra/git/worktree.hpp"

namespace skiv::commands::new_session {

struct Params {
    std::string name;
    std::optional<std::string> branch;  // default "feat/<name>"
    std::optional<std::string> base;    // default "origin/<default branch>", per repository
    std::optional<std::string> template_name;
    std::optional<std::string> system_prompt;
    std::optional<std::string> prompt;  // required when headless
    bool headless = false;
    // How long each fetch of origin may take (the callers keep the default;
    // tests shorten it).
    std::chrono::milliseconds fetch_time_limit = git::kFetchTimeLimit;
};

// Returns the saved session. Every input is checked before any side effect:
// a name that is unusable or in use, a bad branch or base, or headless
// without a prompt is refused (SkivError::refusal() InvalidInput or
// NameInUse, with the check's own text). What this call created (window,
// worktrees, branches it made, the session root) is removed again when a
// later step fails. The record is added through the store's locked update,
// which checks the name once more.
boost::asio::awaitable<Result<Session>> create(std::filesystem::path root, const MergedConfig& config, Params params);

// create with the desktop's arguments, the session itself not wanted.
boost::asio::awaitable<Result<void>> execute(std::string name, std::optional<std::string> branch,
                                             std::optional<std::string> base, std::optional<std::string> template_name,
                                             std::optional<std::string> system_prompt,
                                             std::optional<std::string> prompt, std::filesystem::path root,
                                             const MergedConfig& config, bool headless);

}  // namespace skiv::commands::new_session
