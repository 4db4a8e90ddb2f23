#pragma once
// Workspace tools: wait_for_agent, get_workspace_status, and the file tools
// list_open_files, open_file, close_file and read_file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools/table.hpp"

namespace skiv::mcp::tools::workspace {

// Polls the state every 2 seconds until the agent is neither Queued nor
// Running, or timeout_secs (default 300) have passed.
boost::asio::awaitable<Result<ToolResult>> wait_for_agent(const ServerContext& ctx, const ToolArgs& args);

// Agent counts, the sessions in brief, and the workspace's names.
boost::asio::awaitable<Result<ToolResult>> get_workspace_status(const ServerContext& ctx, const ToolArgs& args);

// The interface's open file tabs, most recently opened first.
boost::asio::awaitable<Result<ToolResult>> list_open_files(const ServerContext& ctx, const ToolArgs& args);

// Puts an existing path inside the workspace first in the open files.
boost::asio::awaitable<Result<ToolResult>> open_file(const ServerContext& ctx, const ToolArgs& args);

// Drops every open-file entry spelled exactly like the given path.
boost::asio::awaitable<Result<ToolResult>> close_file(const ServerContext& ctx, const ToolArgs& args);

// The text of a regular file inside the workspace (links resolved first),
// at most file_io::kMaxTextFileBytes.
boost::asio::awaitable<Result<ToolResult>> read_file(const ServerContext& ctx, const ToolArgs& args);

}  // namespace skiv::mcp::tools::workspace
