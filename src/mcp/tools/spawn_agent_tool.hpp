#pragma once
// The spawn_agent tool: one more agent in a session, through the engine's
// spawn operation (interactive in a new pane, or headless in the background).

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace skiv::mcp::tools::agents {

// Arguments prompt (required), session_name, template, name (texts) and
// interactive (strict flag). Replies {"agent_id": ...}. Every failure of the
// operation is an error result carrying the error's own text.
boost::asio::awaitable<Result<ToolResult>> spawn_agent(const ServerContext& ctx, const ToolArgs& args);

}  // namespace skiv::mcp::tools::agents
