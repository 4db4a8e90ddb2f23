#include "mcp/tools/agents.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "commands/kill/kill_agent.hpp"
#include "infra/state/state_manager.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/file_io.hpp"
#include "util/json_write.hpp"

namespace skiv::mcp::tools::agents {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kKilledMessage = "Killed via MCP";

// The agent_id argument as get_agent_status, get_agent_output and kill_agent
// read it: its id, or the error result to answer.
std::variant<Uuid, ToolResult> read_agent_id(const std::string& text) {
    auto id = parse_agent_id(text);
    if (!id) return ToolResult::error("Invalid agent_id (not a valid UUID): \"" + text + "\"");
    return *id;
}

ToolResult agent_not_found(const std::string& text) { return ToolResult::error("Agent not found: \"" + text + "\""); }

// The reply `answer` gives for the agent named by the agent_id argument,
// looked up in the cached state.
template <class Answer>
Result<ToolResult> with_agent(const ServerContext& ctx, const ToolArgs& args, Answer answer) {
    const std::string& text = args.text("agent_id");
    auto id = read_agent_id(text);
    if (auto* refused = std::get_if<ToolResult>(&id)) return std::move(*refused);
    SKIV_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const Agent* agent = snapshot->find_agent_by_id(std::get<Uuid>(id));
    if (!agent) return agent_not_found(text);
    return answer(*agent);
}

}  // namespace

Json result_object(const Agent& a, bool with_session_id) {
    if (!a.result) return nullptr;
    Json r = Json{{"duration_ms", a.result->duration_ms},
                  {"success", a.result->success},
                  {"summary", a.result->summary}};
    if (with_session_id) r["session_id"] = a.result->session_id;
    return r;
}

Json agent_object(const Agent& a, bool with_session_id) {
    return Json{
        {"completed_at", time_form(a.completed_at)},
        {"created_at", time_form(a.created_at)},
        {"id", id_form(a.id)},
        {"mode", std::string(to_text(a.mode))},
        {"name", a.name},
        {"prompt", a.prompt},
        {"result", result_object(a, with_session_id)},
        {"status", to_text(a.status)},
    };
}

asio::awaitable<Result<ToolResult>> list_agents(const ServerContext& ctx, const ToolArgs& args) {
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;
    std::optional<Uuid> parent;
    if (auto name = args.opt_text("session_name")) {
        const Session* session = state.find_session_by_name(*name);
        if (!session) co_return session_not_found(*name);
        parent = session->id;
    }
    // Written straight out, for states of tens of thousands of agents: the
    // same text as reply_pretty gives of agent_object with parent_session
    // (keys in byte order, two-space indent). Every text is valid UTF-8: the
    // state file was checked.
    // Room for the whole reply up front: growing a string of tens of
    // megabytes copies it and leaves the old block beside the new one.
    // Reserved but unwritten pages cost no memory.
    std::size_t room = 64;
    for (const Agent& a : state.agents)
        room += 512 + 2 * (a.name.size() + a.prompt.size() + (a.result ? a.result->summary.size() : 0));
    json::Writer w;
    w.reserve(room);
    w.begin_array();
    for (const Agent& a : state.agents) {
        if (parent && a.parent_session != *parent) continue;
        w.begin_object();
        w.key("completed_at");
        if (a.completed_at) w.string(time_form(*a.completed_at));
        else w.null();
        w.field("created_at", time_form(a.created_at));
        w.field("id", id_form(a.id));
        w.field("mode", to_text(a.mode));
        w.field("name", a.name);
        w.field("parent_session", id_form(a.parent_session));
        w.field("prompt", a.prompt);
        w.key("result");
        if (a.result) {
            w.begin_object();
            w.key("duration_ms");
            w.u64(a.result->duration_ms);
            w.key("success");
            w.boolean(a.result->success);
            w.field("summary", a.result->summary);
            w.end_object();
        } else {
            w.null();
        }
        w.field("status", to_text(a.status));
        w.end_object();
    }
    w.end_array();
    co_return ToolResult::text(w.take());
}

asio::awaitable<Result<ToolResult>> get_agent_status(const ServerContext& ctx, const ToolArgs& args) {
    co_return with_agent(ctx, args, [](const Agent& agent) { return reply_pretty(agent_object(agent, true)); });
}

asio::awaitable<Result<ToolResult>> get_agent_output(const ServerContext& ctx, const ToolArgs& args) {
    co_return with_agent(ctx, args, [](const Agent& agent) -> Result<ToolResult> {
        const std::string shown = path_form(agent.output_file);
        SKIV_TRY(auto content, file_io::read_regular_text(agent.output_file, shown));
        if (!content)
            return ToolResult::error("Output file not found (agent may not have produced output yet): " + shown);
        return ToolResult::text(*content);
    });
}

asio::awaitable<Result<ToolResult>> kill_agent(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& text = args.text("agent_id");
    auto id = read_agent_id(text);
    if (auto* refused = std::get_if<ToolResult>(&id)) co_return std::move(*refused);
    std::string message(kKilledMessage);
    auto killed = co_await commands::kill::kill_agent(ctx.workspace_root, std::get<Uuid>(id), std::move(message));
    if (!killed) {
        // Also an agent removed meanwhile (its session was killed): nothing left to mark.
        if (killed.error().refusal() == SkivError::Refusal::NotFound) co_return agent_not_found(text);
        co_return std::move(killed).error();
    }
    co_return reply_pretty(Json{{"agent_id", text}, {"status", "killed"}});
}

}  // namespace skiv::mcp::tools::agents
