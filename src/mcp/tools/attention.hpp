#pragma once
// The get_attention_events tool: which sessions wait for a human, judged
// from the first pane of each session's window.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace skiv::mcp::tools::workspace {

// One pane listing of the workspace's tmux session, at most one capture per
// session. Without tmux (no server, no session) the reply has no events.
boost::asio::awaitable<Result<ToolResult>> get_attention_events(const ServerContext& ctx, const Json& args);

// Whether the last five lines of a capture hold "[Y/n]", "[y/N]",
// "Do you want to" or "allow this action".
bool has_permission_prompt(std::string_view captured);

// Whether the last non-blank line, trimmed, ends with U+276F or is exactly ">".
bool is_idle_at_prompt(std::string_view captured);

}  // namespace skiv::mcp::tools::workspace
