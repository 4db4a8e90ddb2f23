/*
 * Answers questions about sessions from a state snapshot and ends a session through the engine's
 * kill operation. The two reading tools load the snapshot from the context and join agents to
 * sessions by the agents' parent id. The list is streamed as text, while the detail is built as a
 * Json value and then rendered. The kill tool reads no snapshot itself: it passes the name on and
 * translates the operation's refusals into replies.
 */
#include "mcp/tools/sessions.hpp"

#include "mcp/tools/agents.hpp"

#include <optional>
#include <string>
#include <utility>

#include "commands/kill/kill_session.hpp"
#include "infra/state/state_manager.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace skiv::mcp::tools::sessions {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "skiv::mcp::tools::sessions";

// agent_counts has no entry for a session without agents, so a miss means 0.
std::uint64_t count_for(const std::unordered_map<Uuid, std::uint64_t>& counts, const Uuid& id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

template <class T>
Json optional_number(const std::optional<T>& n) {
    return n ? Json(*n) : Json(nullptr);
}

// Scans the whole agent list and keeps those whose parent is this session, in state order. This is
// the same match agent_counts makes, so for one state the array's length equals the agent_count
// that list_sessions reports.
Json detail_object(const WorkspaceState& state, const Session& s) {
    Json agents = Json::array();
    for (const Agent& a : state.agents) {
        if (a.parent_session != s.id) continue;
        // The session detail shows its agents without their results.
        Json item = agents::agent_object(a, false);
        // Erasing drops the key altogether instead of leaving it null, and does nothing if it is
        // not there.
        item.erase("result");
        agents.push_back(std::move(item));
    }
    // Absent values are written as null, so the same four keys appear for every session.
    Json metadata = Json{
        {"description", optional_text(s.metadata.description)},
        {"parent_session", s.metadata.parent_session ? Json(id_form(*s.metadata.parent_session)) : Json(nullptr)},
        {"pr_number", optional_number(s.metadata.pr_number)},
        {"turns", optional_number(s.metadata.turns)},
    };
    return Json{
        {"agents", std::move(agents)},
        {"branch", s.branch},
        {"claude_session_id", optional_text(s.claude_session_id)},
        {"created_at", time_form(s.created_at)},
        {"id", id_form(s.id)},
        {"is_main", s.is_main},
        {"metadata", std::move(metadata)},
        {"name", s.name},
        {"status", to_text(s.status)},
        {"system_prompt_override", optional_text(s.system_prompt_override)},
        {"template", optional_text(s.template_name)},
        {"tmux_window", s.tmux_window},
        {"updated_at", time_form(s.updated_at)},
        {"worktree_path", path_form(s.worktree_path)},
    };
}

}  // namespace

// One pass over the agents: the first agent of a parent creates its entry at 0 and raises it to 1.
// Listing then costs one lookup per session instead of a scan of all agents for each. A parent id
// that matches no session gets an entry too, which list_sessions never looks up.
std::unordered_map<Uuid, std::uint64_t> agent_counts(const WorkspaceState& state) {
    std::unordered_map<Uuid, std::uint64_t> counts;
    counts.reserve(state.sessions.size());
    for (const Agent& a : state.agents) ++counts[a.parent_session];
    return counts;
}

asio::awaitable<Result<ToolResult>> list_sessions(const ServerContext& ctx, const ToolArgs&) {
    // state refers into what the snapshot holds, so the snapshot must stay in scope until the last
    // use of state.
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;
    const auto counts = agent_counts(state);
    // Written straight out rather than built as a Json value first, for
    // states of thousands of sessions: the same text as reply_pretty gives
    // (keys in byte order, two-space indent). Every text is valid UTF-8: the
    // state file was checked, and paths are repaired by path_form.
    json::Writer w;
    // A size estimate of 320 bytes a session plus 64 for the rest: 10 sessions reserve 3264 bytes.
    w.reserve(64 + 320 * state.sessions.size());
    w.begin_array();
    for (const Session& s : state.sessions) {
        w.begin_object();
        // The order of these calls is the order of the keys in the text. A new key has to be put
        // in at its sorted place; "id", for example, would go between "created_at" and "is_main".
        w.key("agent_count");
        w.u64(count_for(counts, s.id));
        w.field("branch", s.branch);
        w.field("created_at", time_form(s.created_at));
        w.key("is_main");
        w.boolean(s.is_main);
        w.field("name", s.name);
        w.field("status", to_text(s.status));
        w.field("worktree_path", path_form(s.worktree_path));
        w.end_object();
    }
    w.end_array();
    co_return ToolResult::text(w.take());
}

asio::awaitable<Result<ToolResult>> get_session_detail(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& name = args.text("name");
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;
    // Points into the snapshot's state, null when no name matches.
    const Session* session = state.find_session_by_name(name);
    if (!session) co_return session_not_found(name);
    co_return reply_pretty(detail_object(state, *session));
}

asio::awaitable<Result<ToolResult>> kill_session(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& name = args.text("name");
    // The table makes both flags lenient, so the text "true" also forces the kill or deletes the
    // branch.
    const bool force = args.flag("force");
    const bool delete_branch = args.flag("delete_branch");

    auto killed = co_await commands::kill::execute(name, force, delete_branch, ctx.workspace_root);
    if (!killed) {
        // These three refusals get wording of their own, which here names the tool's force
        // argument. Any other error, a different refusal included, is passed on as a failure,
        // unlike in create_session, where every refusal becomes an error result.
        switch (killed.error().refusal()) {
            case SkivError::Refusal::NotFound: co_return session_not_found(name);
            case SkivError::Refusal::MainSession: co_return ToolResult::error("Cannot kill the main session");
            case SkivError::Refusal::Active:
                co_return ToolResult::error("Session is active. Use force: true to kill an active session.");
            default: co_return std::move(killed).error();
        }
    }
    log::info(kTarget, "session killed via MCP", {{"session", name}});
    co_return reply_pretty(Json{{"delete_branch", delete_branch}, {"name", name}, {"status", "killed"}});
}

}  // namespace skiv::mcp::tools::sessions
