#include "mcp/tools/spawn_agent_tool.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/spawn/spawn_agent.hpp"
#include "mcp/tools/dispatch.hpp"

namespace skiv::mcp::tools::agents {

namespace asio = boost::asio;
namespace spawn = commands::spawn;

asio::awaitable<Result<ToolResult>> spawn_agent(const ServerContext& ctx, const ToolArgs& args) {
    spawn::SpawnParams params;
    params.prompt = args.text("prompt");
    params.session_name = args.opt_text("session_name");
    params.template_name = args.opt_text("template");
    params.name = args.opt_text("name");
    params.interactive = args.flag("interactive");

    // No progress channel: a headless run's events are not forwarded, only
    // its outcome is recorded. The run outlives this call.
    auto spawned = co_await spawn::execute(ctx.config, ctx.workspace_root, std::move(params));
    if (!spawned) co_return ToolResult::error(spawned.error().text());

    Json reply = Json::object();
    reply["agent_id"] = *spawned;
    co_return reply_pretty(reply);
}

}  // namespace skiv::mcp::tools::agents
