/*
 * Turns the decoded arguments into parameters for the engine's create operation and its outcome
 * into a JSON reply. Two checks come first, the headless prompt and the name lookup, and both
 * answer with an error result before anything is made. What the operation returns is then either
 * described in the reply or sorted into refusal and failure by refusal_or_failure.
 */
#include "mcp/tools/create_session.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/new/new_session.hpp"
#include "infra/state/state_manager.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/log.hpp"

namespace skiv::mcp::tools::sessions {

namespace asio = boost::asio;
namespace new_session = commands::new_session;

namespace {

constexpr std::string_view kTarget = "skiv::mcp::tools::sessions";

}  // namespace

asio::awaitable<Result<ToolResult>> create_session(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& name = args.text("name");

    new_session::Params params;
    params.name = name;
    params.branch = args.opt_text("branch");
    params.template_name = args.opt_text("template");
    params.system_prompt = args.opt_text("system_prompt");
    params.headless = args.flag("headless");
    params.prompt = args.opt_text("prompt");
    params.base = args.opt_text("base");
    // A prompt that was not a string was dropped in decoding and counts as absent here, while an
    // empty text counts as given.
    if (params.headless && !params.prompt)
        co_return ToolResult::error("\"prompt\" is required when \"headless\" is true");

    // A name in use is refused before the operation checks anything else.
    StateManager store(ctx.workspace_root);
    SKIV_CO_TRY(WorkspaceState state, store.load_snapshot());
    if (state.find_session_by_name(name))
        co_return ToolResult::error("Session '" + name + "' already exists. Use a different name.");

    auto created = co_await new_session::create(ctx.workspace_root, ctx.config, std::move(params));
    // Bad input stays an error result the caller can read; other failures end the call as a
    // SkivError.
    if (!created) co_return refusal_or_failure(std::move(created).error());
    const Session& s = *created;
    log::info(kTarget, "session created via MCP", {{"session", s.name}});
    Json reply = Json::object();
    reply["branch"] = s.branch;
    reply["id"] = id_form(s.id);
    reply["name"] = s.name;
    reply["worktree_path"] = path_form(s.worktree_path);
    co_return reply_pretty(reply);
}

}  // namespace skiv::mcp::tools::sessions
