#pragma once
// The create_session tool: a new session (branch, worktree(s), tmux window,
// started agent program, Session record) made by the engine's operation.

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace skiv::mcp::tools::sessions {

// Arguments name (required), branch, base, template, system_prompt, prompt
// (texts) and headless (strict flag). Invalid input, a name in use and
// inputs the operation refuses are error results; later failures of the
// operation are SkivErrors.
boost::asio::awaitable<Result<ToolResult>> create_session(const ServerContext& ctx, const ToolArgs& args);

}  // namespace skiv::mcp::tools::sessions
