/*
 * Carries one call from tool name to reply: dispatch finds the row, releases the state cache for
 * writing tools, decodes the arguments by the row's rules and awaits the row's handler. Handlers
 * therefore see arguments already checked for presence and type. The remaining functions are
 * shared by the handlers, so that errors, JSON text, times, paths and ids look alike in their
 * replies.
 */
#include "mcp/tools/dispatch.hpp"

#include <exception>
#include <utility>

#include "util/text.hpp"

namespace skiv::mcp::tools {
namespace {

// A signed value is accepted from zero up. So 5 gives 5, while -1, 5.0 and "5" give nothing and
// the argument counts as not given.
std::optional<std::uint64_t> count_of(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// Accepts the boolean true and the exact text "true"; "True", "1" and the number 1 are false.
bool lenient_true(const Json* v) {
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    return v->is_string() && v->get_ref<const std::string&>() == "true";
}

ToolResult missing(const ToolRow& row, std::string_view key) {
    if (row.extra.missing == Missing::IsRequired) return ToolResult::error(std::string(key) + " is required");
    return ToolResult::error("Missing required parameter: \"" + std::string(key) + "\"");
}

}  // namespace

std::variant<ToolArgs, ToolResult> decode_tool_args(const ToolRow& row, const Json& args) {
    ToolArgs out;
    auto refuse = [](std::string_view why) { return ToolResult::error(std::string(why)); };
    // Applies one parameter's rule. Only a required text can be refused here; wrong types
    // elsewhere fall back to false or to absent.
    auto rule = [&](const ToolParam& p, const Json* v, ToolArgs& into) {
        std::optional<ToolResult> refusal;
        switch (p.kind) {
            case ArgKind::Text:
                // Used unchanged: not trimmed, and an empty text is present.
                if (v && v->is_string()) into.set(p.key, v->get<std::string>());
                else if (!p.optional) refusal = missing(row, p.key);
                break;
            // Flags are set even when absent, so a handler reads false without a presence check.
            // The text "true" is false here, unlike in the lenient case.
            case ArgKind::StrictFlag: into.set(p.key, v && v->is_boolean() && v->get<bool>()); break;
            case ArgKind::LenientFlag: into.set(p.key, lenient_true(v)); break;
            case ArgKind::Count:
                // Nothing is stored for an unusable count, which leaves the default to the
                // handler, such as the 50 lines of read_session_output.
                if (auto n = count_of(v)) into.set(p.key, *n);
                break;
        }
        return refusal;
    };
    auto refused = table::decode(row, args, out, rule, refuse);
    if (refused) return std::move(*refused);
    return out;
}

boost::asio::awaitable<Result<ToolResult>> dispatch(const ServerContext& ctx, std::string_view name, Json args) {
    const ToolRow* row = find_tool(name);
    if (!row) co_return ToolResult::error("Unknown tool: " + std::string(name));
    // The file is about to be replaced: the cached copy would only sit in
    // memory beside the writer's own.
    if (row->extra.writes_state) ctx.state_cache.release();
    auto decoded = decode_tool_args(*row, args);
    if (auto* refused = std::get_if<ToolResult>(&decoded)) co_return std::move(*refused);
    // Handlers keep references to these texts across their own suspensions. They stay valid
    // because decoded lives in this coroutine's frame until the awaited body has finished.
    const ToolArgs& decoded_args = std::get<ToolArgs>(decoded);
    co_return co_await row->body(ctx, decoded_args);
}

std::optional<Uuid> parse_agent_id(std::string_view text) { return Uuid::parse(text); }

ToolResult session_not_found(std::string_view name) {
    return ToolResult::error("Session not found: \"" + std::string(name) + "\"");
}

// The first return is a successful Result holding an error reply; the second is a failed Result.
Result<ToolResult> refusal_or_failure(SkivError error) {
    if (error.refusal() != SkivError::Refusal::None) return ToolResult::error(error.text());
    return error;
}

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

// An absent time becomes JSON null, so its key still appears in the reply.
Json time_form(const std::optional<Instant>& t) {
    if (!t) return nullptr;
    return t->to_rfc3339_offset();
}

std::string path_form(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::string id_form(const Uuid& id) { return id.to_string(); }

}  // namespace skiv::mcp::tools
