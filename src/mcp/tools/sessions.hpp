#pragma once
// Session tools: list_sessions, get_session_detail and kill_session.

#include <cstdint>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"
#include "util/uuid.hpp"

namespace skiv::mcp::tools::sessions {

// Every session of the state, in state order, with its number of agents.
boost::asio::awaitable<Result<ToolResult>> list_sessions(const ServerContext& ctx, const ToolArgs& args);

// One session by exact name (the first match) with its agents and metadata.
boost::asio::awaitable<Result<ToolResult>> get_session_detail(const ServerContext& ctx, const ToolArgs& args);

// Ends a session: its agents' panes and processes, its window, its worktrees
// (optionally their branches) and its records. Refuses the main session and,
// without force, an active one.
boost::asio::awaitable<Result<ToolResult>> kill_session(const ServerContext& ctx, const ToolArgs& args);

// How many agents of the state's agent list name each session as parent
// (the sessions' own lists of agent ids are not consulted).
std::unordered_map<Uuid, std::uint64_t> agent_counts(const WorkspaceState& state);

}  // namespace skiv::mcp::tools::sessions
