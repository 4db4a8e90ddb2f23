/*
 * Answers tool calls about the workspace as coroutines, reading state through ctx.load_state() and
 * files through commands::files and file_io. The state queries build their reply from a single
 * snapshot, so its figures agree with each other; wait_for_agent instead loads a new snapshot on
 * each poll. The handlers keep references to ctx and args across suspensions, so the caller must
 * keep both alive until the awaited call ends. A refusal meant for the tool's user travels as
 * ToolResult::error, an internal failure as SkivError.
 */
#include "mcp/tools/workspace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/files/open_files.hpp"
#include "infra/state/state_manager.hpp"
#include "mcp/tools/agents.hpp"
#include "mcp/tools/dispatch.hpp"
#include "mcp/tools/sessions.hpp"
#include "util/file_io.hpp"

namespace skiv::mcp::tools::workspace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace files = commands::files;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kDefaultWaitSecs = 300;
constexpr auto kPollInterval = std::chrono::seconds(2);

// Deadline `secs` from now, clamped to the clock's last instant.
Clock::time_point deadline_after(std::uint64_t secs) {
    const Clock::time_point now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    // Compared as whole seconds before anything is added, since adding a huge timeout_secs to now
    // would overflow the clock. A timeout of the largest u64 therefore becomes the clock's last
    // instant, and any value past this line fits the signed cast below.
    if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Defined by exclusion: a status added to AgentStatus later counts as finished unless it is listed
// here, and would end a wait.
bool finished(const AgentStatus& status) {
    return status.kind != AgentStatus::Queued && status.kind != AgentStatus::Running;
}

ToolResult traversal_refused() { return ToolResult::error("Path traversal not allowed"); }

Result<ToolResult> file_reply(const Json& value) { return reply_compact(value); }

}  // namespace

asio::awaitable<Result<ToolResult>> wait_for_agent(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& text = args.text("agent_id");
    auto id = parse_agent_id(text);
    if (!id) co_return ToolResult::error("invalid UUID: " + text);
    // A negative number or a string counts as absent for a Count argument, so it also gets the 300
    // second default.
    const std::uint64_t secs = args.opt_number("timeout_secs").value_or(kDefaultWaitSecs);

    const Clock::time_point deadline = deadline_after(secs);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Each poll costs a stat while the file stays unchanged.
        SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
        // The pointer leads into this round's snapshot, so it is looked up again after each load.
        // An agent that disappears from the state during the wait ends it with an error on the
        // next poll.
        const Agent* agent = snapshot->find_agent_by_id(*id);
        if (!agent) co_return ToolResult::error("agent not found: " + id_form(*id));
        if (finished(agent->status)) {
            co_return reply_pretty_only(Json{
                {"agent_id", id_form(*id)},
                {"completed_at", time_form(agent->completed_at)},
                {"name", agent->name},
                {"result", agents::result_object(*agent, false)},
                {"status", to_text(agent->status)},
            });
        }
        // Tested after the status, so a timeout of 0 still checks once and a finished agent is
        // reported even past the deadline. The deadline is only looked at between polls: with
        // timeout_secs 3 the checks fall at about 0, 2 and 4 seconds, and the last one gives up.
        if (Clock::now() >= deadline)
            co_return ToolResult::error("Timed out after " + std::to_string(secs) + "s waiting for agent " +
                                        id_form(*id) + " (current status: " + to_text(agent->status) + ")");
        timer.expires_after(kPollInterval);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<Result<ToolResult>> get_workspace_status(const ServerContext& ctx, const ToolArgs&) {
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;
    // Counted once for all sessions, keyed by session id, rather than by scanning the agents again
    // for each session.
    const auto counts = sessions::agent_counts(state);
    Json list = Json::array();
    for (const Session& s : state.sessions) {
        auto it = counts.find(s.id);
        // A session missing from the counts is reported with 0 agents.
        list.push_back(Json{
            {"agent_count", it == counts.end() ? std::uint64_t{0} : it->second},
            {"branch", s.branch},
            {"created_at", time_form(s.created_at)},
            {"name", s.name},
            {"status", to_text(s.status)},
        });
    }
    co_return reply_pretty(Json{
        {"agents", Json{{"running", state.running_agents().size()}, {"total", state.agents.size()}}},
        {"sessions", std::move(list)},
        {"tmux_session_name", state.tmux_session_name},
        {"workspace_name", state.workspace.name},
    });
}

asio::awaitable<Result<ToolResult>> list_open_files(const ServerContext& ctx, const ToolArgs&) {
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;
    Json list = Json::array();
    for (const OpenFile& f : state.open_files)
        list.push_back(Json{{"extension", f.extension}, {"relative_path", f.relative_path}});
    co_return reply_pretty_only(list);
}

asio::awaitable<Result<ToolResult>> open_file(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& relative = args.text("relative_path");
    auto opened = co_await files::open_file(ctx.workspace_root, relative);
    if (!opened) co_return refusal_or_failure(std::move(opened).error());
    // The reply repeats the path as the caller spelled it, not a resolved form.
    co_return file_reply(Json{{"extension", opened->extension}, {"relative_path", relative}, {"status", "opened"}});
}

asio::awaitable<Result<ToolResult>> close_file(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& relative = args.text("relative_path");
    SKIV_CO_TRY(bool closed, co_await files::close_file(ctx.workspace_root, relative));
    // Closing a path that is not open is a normal reply with status not_found, not an error.
    co_return file_reply(Json{{"relative_path", relative}, {"status", closed ? "closed" : "not_found"}});
}

asio::awaitable<Result<ToolResult>> read_file(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& relative = args.text("relative_path");
    const std::string not_found = "File not found: \"" + relative + "\"";

    auto canon = files::canonical_joined(ctx.workspace_root, relative);
    if (!canon) co_return SkivError::io(not_found);
    std::error_code ec;
    // The root is resolved as well, because the target already has its links resolved: with a root
    // reached through a link, comparing the two would otherwise refuse files that are inside.
    const fs::path root = fs::canonical(ctx.workspace_root, ec);
    if (ec) co_return SkivError::io(ec);
    if (!files::within(*canon, root)) co_return traversal_refused();

    // Opened again below the root without following links: a directory
    // swapped for a link since the check cannot lead outside.
    SKIV_CO_TRY(auto content, file_io::read_regular_text_below(root, canon->lexically_relative(root), relative));
    // An empty result gets the same message as a path that could not be resolved above.
    if (!content) co_return SkivError::io(not_found);
    co_return ToolResult::text(*content);
}

}  // namespace skiv::mcp::tools::workspace
