#pragma once
// Agent tools: list_agents, get_agent_status, get_agent_output and kill_agent.

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

#include "domain/agent.hpp"

namespace skiv::mcp::tools::agents {

// An agent's result in replies: duration_ms, success and summary (and
// session_id when asked for); null when it has none.
Json result_object(const Agent& a, bool with_session_id);

// An agent in replies: completed_at, created_at, id, mode, name, prompt,
// result (null when none; session_id only when asked for) and status.
Json agent_object(const Agent& a, bool with_session_id);

// Every agent, or those of the session named by session_name, in state order.
boost::asio::awaitable<Result<ToolResult>> list_agents(const ServerContext& ctx, const ToolArgs& args);

// One agent by id, with its result.
boost::asio::awaitable<Result<ToolResult>> get_agent_status(const ServerContext& ctx, const ToolArgs& args);

// The agent's output file, unchanged.
boost::asio::awaitable<Result<ToolResult>> get_agent_output(const ServerContext& ctx, const ToolArgs& args);

// Stops the agent's pane and process and records it as Failed "Killed via MCP".
boost::asio::awaitable<Result<ToolResult>> kill_agent(const ServerContext& ctx, const ToolArgs& args);

}  // namespace skiv::mcp::tools::agents
