#pragma once
// Tools that work with a session's tmux window or run a command in its
// worktree: send_prompt, open_shell, read_session_output, run_shell_command.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace skiv::mcp::tools::shell {

// Types the escaped prompt into the session's window, then Enter.
boost::asio::awaitable<Result<ToolResult>> send_prompt(const ServerContext& ctx, const ToolArgs& args);

// Splits a shell pane off the session's window and records it as a Shell agent.
boost::asio::awaitable<Result<ToolResult>> open_shell(const ServerContext& ctx, const ToolArgs& args);

// The session window's visible screen plus `lines` lines of history (default 50).
boost::asio::awaitable<Result<ToolResult>> read_session_output(const ServerContext& ctx, const ToolArgs& args);

// Runs `sh -c command` in the session's worktree (not through tmux).
boost::asio::awaitable<Result<ToolResult>> run_shell_command(const ServerContext& ctx, const ToolArgs& args);

// What send_prompt types for a prompt: every backslash doubled, then every
// single quote turned into '\'' .
std::string escape_prompt(std::string_view prompt);


}  // namespace skiv::mcp::tools::shell
