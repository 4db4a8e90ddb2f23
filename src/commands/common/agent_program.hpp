#pragma once
// What the operations share about starting the agent program.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/merged_config.hpp"
#include "error/result.hpp"

namespace skiv::commands {

// The workspace's session_command, else the global one, else "claude".
std::string agent_command(const MergedConfig& config);

// A directory as tmux's -c argument: its text, or "." when it is not UTF-8.
std::string dir_arg(const std::filesystem::path& dir);

// A session name must be usable as a tmux window name: not empty, no ':'
// and no control characters.
Result<void> validate_session_name(std::string_view name);

// A prompt typed into a running agent program may hold no control character
// but tab and line feed: Ctrl-C, Ctrl-D or Ctrl-Z would end or stop the
// program, and the rest of the text would then reach the pane's shell.
Result<void> validate_typed_prompt(std::string_view prompt);

// Waits until a job started by the pane's shell holds its terminal's
// foreground (the command typed into it has taken over), polling until
// `limit`. Fails when none does, so text meant for the program never reaches
// the shell.
boost::asio::awaitable<Result<void>> wait_for_program(std::string pane, std::chrono::milliseconds limit);

// How long a typed agent command may take to replace the pane's shell.
inline constexpr std::chrono::milliseconds kProgramStartLimit{10000};

}  // namespace skiv::commands
