#include "mcp/tools/dispatch.hpp"

#include <exception>
#include <vector>

#include "mcp/tools/agents.hpp"
#include "mcp/tools/attention.hpp"
#include "mcp/tools/create_session.hpp"
#include "mcp/tools/sessions.hpp"
#include "mcp/tools/shell.hpp"
#include "mcp/tools/spawn_agent_tool.hpp"
#include "mcp/tools/workspace.hpp"
#include "util/text.hpp"

namespace skiv::mcp::tools {
namespace {

const Json* lookup(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

constexpr bool kWrites = true;

// One row per tool: its exact name and its handler, as in
// {"list_sessions", &sessions::list_sessions}, and whether it changes the
// state file. A tool of the table without a row here is answered as unknown.
const std::vector<HandlerEntry> kHandlerTable = {
    {"list_sessions", &sessions::list_sessions},
    {"get_session_detail", &sessions::get_session_detail},
    {"kill_session", &sessions::kill_session, kWrites},
    {"list_agents", &agents::list_agents},
    {"get_agent_status", &agents::get_agent_status},
    {"get_agent_output", &agents::get_agent_output},
    {"kill_agent", &agents::kill_agent, kWrites},
    {"get_workspace_status", &workspace::get_workspace_status},
    {"wait_for_agent", &workspace::wait_for_agent},
    {"list_open_files", &workspace::list_open_files},
    {"open_file", &workspace::open_file, kWrites},
    {"close_file", &workspace::close_file, kWrites},
    {"read_file", &workspace::read_file},
    {"create_session", &sessions::create_session, kWrites},
    {"spawn_agent", &agents::spawn_agent, kWrites},
    {"run_shell_command", &shell::run_shell_command},
    {"send_prompt", &shell::send_prompt},
    {"open_shell", &shell::open_shell, kWrites},
    {"read_session_output", &shell::read_session_output},
    {"get_attention_events", &workspace::get_attention_events},
};

}  // namespace

std::span<const HandlerEntry> handlers() { return kHandlerTable; }

boost::asio::awaitable<Result<ToolResult>> dispatch(const ServerContext& ctx, std::string_view name, Json args) {
    for (const HandlerEntry& entry : kHandlerTable) {
        if (entry.name != name) continue;
        // The file is about to be replaced: the cached copy would only sit
        // in memory beside the writer's own.
        if (entry.writes_state) ctx.state_cache.release();
        co_return co_await entry.handler(ctx, args);
    }
    co_return ToolResult::error("Unknown tool: " + std::string(name));
}

std::optional<std::string> text_arg(const Json& args, std::string_view key) {
    const Json* v = lookup(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

ToolResult missing_parameter(std::string_view key) {
    return ToolResult::error("Missing required parameter: \"" + std::string(key) + "\"");
}

bool strict_flag(const Json& args, std::string_view key) {
    const Json* v = lookup(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool lenient_flag(const Json& args, std::string_view key) {
    const Json* v = lookup(args, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    return v->is_string() && v->get_ref<const std::string&>() == "true";
}

std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key) {
    const Json* v = lookup(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<Uuid> parse_agent_id(std::string_view text) { return Uuid::parse(text); }

Result<ToolResult> reply_pretty(const Json& value) {
    try {
        return ToolResult::text(dump_pretty(value));
    } catch (const std::exception&) {
    }
    return reply_compact(value);
}

Result<ToolResult> reply_pretty_only(const Json& value) {
    try {
        return ToolResult::text(dump_pretty(value));
    } catch (const std::exception& e) {
        return SkivError::json(e.what());
    }
}

Result<ToolResult> reply_compact(const Json& value) {
    try {
        return ToolResult::text(dump_compact(value));
    } catch (const std::exception& e) {
        return SkivError::json(e.what());
    }
}

std::string time_form(const Instant& t) { return t.to_rfc3339_offset(); }

Json time_form(const std::optional<Instant>& t) {
    if (!t) return nullptr;
    return t->to_rfc3339_offset();
}

std::string path_form(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::string id_form(const Uuid& id) { return id.to_string(); }

}  // namespace skiv::mcp::tools
