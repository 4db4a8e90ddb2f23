#pragma once
// Creating a session: branch and worktree(s), a window of the workspace's
// tmux session with the agent program started in it, and the Session record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/merged_config.hpp"
#include "domain/session.hpp"
#include "error/result.hpp"

namespace skiv::commands::new_session {

struct Params {
    std::string name;
    std::optional<std::string> branch;  // default "feat/<name>"
    std::optional<std::string> base;    // default "origin/<default branch>", per repository
    std::optional<std::string> template_name;
    std::optional<std::string> system_prompt;
    std::optional<std::string> prompt;  // required when headless
    bool headless = false;
};

// Log wording that differs between the desktop operation and the tool server.
struct Texts {
    std::string_view target;
    std::string_view creating;
    std::string_view ready;
};
inline constexpr Texts kDesktopTexts{"skiv::commands::new", "creating session", "session is ready"};

// Either the saved session or the reason the request was refused before
// anything was created (name in use or unusable, bad branch or base, headless
// without a prompt).
struct Outcome {
    std::optional<Session> session;
    std::optional<SkivError> refusal;
};

// Every input is checked before any side effect, and what this call created
// (window, worktrees, branches it made, the session root) is removed again
// when a later step fails. The record is added through the store's locked
// update, which checks the name once more.
boost::asio::awaitable<Result<Outcome>> create(std::filesystem::path root, const MergedConfig& config, Params params,
                                               Texts texts = kDesktopTexts);

// The desktop's operation: a refusal is returned as the error.
boost::asio::awaitable<Result<void>> execute(std::string name, std::optional<std::string> branch,
                                             std::optional<std::string> base, std::optional<std::string> template_name,
                                             std::optional<std::string> system_prompt,
                                             std::optional<std::string> prompt, std::filesystem::path root,
                                             const MergedConfig& config, bool headless);

}  // namespace skiv::commands::new_session
