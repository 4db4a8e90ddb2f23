#include "mcp/tools/shell.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "commands/common/agent_program.hpp"
#include "commands/common/session_window.hpp"
#include "commands/shell/open_shell.hpp"
#include "infra/process/process.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/text.hpp"

namespace skiv::mcp::tools::shell {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kDefaultLines = 50;
constexpr std::chrono::milliseconds kShellCommandLimit{30000};

// A session the state does not have is answered as such; any other failure
// to find it or its window is internal.
Result<ToolResult> session_failure(SkivError error, std::string_view name) {
    if (error.refusal() == SkivError::Refusal::NotFound) return session_not_found(name);
    return error;
}

}  // namespace

std::string escape_prompt(std::string_view prompt) {
    // Backslashes first, so the ones the quote rule brings in stay single.
    return text::replace_all(text::replace_all(prompt, "\\", "\\\\"), "'", "'\\''");
}

asio::awaitable<Result<ToolResult>> send_prompt(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& session_name = args.text("session_name");
    const std::string& prompt = args.text("prompt");
    if (auto typable = commands::validate_typed_prompt(prompt); !typable)
        co_return ToolResult::error(typable.error().text());

    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    auto found = co_await commands::find_session_window(*snapshot, session_name);
    if (!found) co_return session_failure(std::move(found).error(), session_name);

    // The window by its id, the text typed literally: a prompt such as
    // "Escape" or "-t x" reaches the pane as the characters it is.
    SKIV_CO_TRY_VOID(co_await TmuxController().send_keys(std::move(found->window), escape_prompt(prompt)));

    Json reply = Json::object();
    reply["prompt_length"] = prompt.size();
    reply["session_name"] = session_name;
    reply["status"] = "sent";
    co_return reply_compact(reply);
}

asio::awaitable<Result<ToolResult>> open_shell(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& session_name = args.text("session_name");
    std::string name = args.opt_text("name").value_or("shell");

    auto opened = co_await commands::shell::open_shell(ctx.workspace_root, session_name, std::move(name));
    if (!opened) co_return session_failure(std::move(opened).error(), session_name);

    Json reply = Json::object();
    reply["agent_id"] = id_form(opened->agent_id);
    reply["pane_id"] = opened->pane;
    co_return reply_compact(reply);
}

asio::awaitable<Result<ToolResult>> read_session_output(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& session_name = args.text("session_name");
    // A larger count keeps only its low 32 bits.
    std::optional<std::uint64_t> count = args.opt_number("lines");
    std::uint32_t lines = count ? static_cast<std::uint32_t>(*count) : kDefaultLines;

    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    auto found = co_await commands::find_session_window(*snapshot, session_name);
    if (!found) co_return session_failure(std::move(found).error(), session_name);
    SKIV_CO_TRY(std::string captured, co_await TmuxController().capture_pane(std::move(found->window), lines));
    co_return ToolResult::text(captured);
}

asio::awaitable<Result<ToolResult>> run_shell_command(const ServerContext& ctx, const ToolArgs& args) {
    const std::string& session_name = args.text("session_name");
    const std::string& command = args.text("command");

    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    auto found = commands::find_session(*snapshot, session_name);
    if (!found) co_return session_failure(std::move(found).error(), session_name);

    proc::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", command};
    cmd.cwd = (*found)->worktree_path;
    // Its own process group: on the time-out the whole group is stopped and
    // reaped, so nothing it started lingers.
    cmd.own_process_group = true;
    // A child that cannot be started (no sh, no worktree) is an internal error.
    SKIV_CO_TRY(proc::Child child, proc::Child::spawn(co_await asio::this_coro::executor, cmd));
    auto finished = co_await proc::finish(child, kShellCommandLimit);
    if (!finished) co_return ToolResult::error("Command execution failed: " + finished.error().message());
    proc::Output out = std::move(*finished);
    if (out.timed_out) co_return ToolResult::error("Command timed out after 30 seconds");

    Json reply = Json::object();
    reply["exit_code"] = out.status.exited() ? out.status.code : -1;
    reply["stderr"] = text::lossy_utf8(out.err);
    reply["stdout"] = text::lossy_utf8(out.out);
    co_return reply_compact(reply);
}

}  // namespace skiv::mcp::tools::shell
