#pragma once
// Ending a session for good: its agents' panes, windows and processes, its
// window, its worktrees (and on request their branches), and its records.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/agent.hpp"
#include "error/result.hpp"

namespace skiv::commands::kill {

// Why nothing was done.
enum class Refusal { NotFound, MainSession, Active };

// Log wording that differs between the desktop operation and the tool server.
struct Texts {
    std::string_view target;
    std::string_view killing;
    std::string_view done;
};
inline constexpr Texts kDesktopTexts{"skiv::commands::kill", "killing session", "session killed and removed"};

// Tears the session down (tmux, processes, worktrees; each failure only
// logged) and then removes its records through the store's locked update.
boost::asio::awaitable<Result<std::optional<Refusal>>> kill_session(std::filesystem::path root, std::string name,
                                                                    bool force, bool delete_branch,
                                                                    Texts texts = kDesktopTexts);

// The desktop's operation: refusals are errors ("Session not found: {}",
// "Cannot kill the main session", and an active session without force).
boost::asio::awaitable<Result<void>> execute(std::string name, bool force, bool delete_branch,
                                             std::filesystem::path root);

// Stops an agent's process when one is recorded: TERM to it and its group,
// only while that process is proven to be the agent's headless run.
void stop_agent_process(const Agent& agent);

}  // namespace skiv::commands::kill
