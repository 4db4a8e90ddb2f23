#pragma once
// The get_attention_events tool: which sessions wait for a human, judged
// from the first pane of each session's window.

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace skiv::mcp::tools::workspace {

// One pane listing of the workspace's tmux session, at most one capture per
// session. Without tmux (no server, no session) the reply has no events.
boost::asio::awaitable<Result<ToolResult>> get_attention_events(const ServerContext& ctx, const ToolArgs& args);

}  // namespace skiv::mcp::tools::workspace
