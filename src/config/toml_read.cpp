/*
 * Turns TOML text into the settings records. parse_document converts the parser's exceptions into
 * SkivError, collect matches the root table's keys to a field table and returns one node pointer
 * per field, and the read functions check and convert each node. A missing key keeps the record's
 * default and an unknown one is ignored. The f[...] indices follow the order of the field tables,
 * so the two have to change together.
 */
#include "config/toml_read.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "util/toml_text.hpp"

namespace skiv {
namespace {

using toml_text::unexpected;
using toml_text::where;

// The parts are joined as description, key, place: -1 for escape_time_ms gives "invalid value:
// integer `-1`, expected u32 for key `escape_time_ms`" and then the text from where.
SkivError fail(const toml::node& n, std::string_view key, std::string description) {
    return SkivError::toml(description + " for key `" + std::string(key) + "`" + where(n));
}

SkivError wrong_type(const toml::node& n, std::string_view key, std::string_view expected) {
    return fail(n, key, "invalid type: " + unexpected(n) + ", expected " + std::string(expected));
}

// Nothing is converted: a number or a boolean is refused, not turned into text.
Result<std::string> read_string(std::string_view key, const toml::node& n) {
    if (!n.is_string()) return wrong_type(n, key, "a string");
    return n.as_string()->get();
}

Result<std::filesystem::path> read_path(std::string_view key, const toml::node& n) {
    if (!n.is_string()) return wrong_type(n, key, "path string");
    return std::filesystem::path(n.as_string()->get());
}

Result<bool> read_bool(std::string_view key, const toml::node& n) {
    if (!n.is_boolean()) return wrong_type(n, key, "a boolean");
    return n.as_boolean()->get();
}

// An integer from 0 to `max`; `type` names the target in the message.
Result<std::uint64_t> read_unsigned(std::string_view key, const toml::node& n, std::uint64_t max,
                                    std::string_view type) {
    if (!n.is_integer()) return wrong_type(n, key, type);
    std::int64_t v = n.as_integer()->get();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
        return fail(n, key, "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type));
    return static_cast<std::uint64_t>(v);
}

Result<std::vector<std::string>> read_string_list(std::string_view key, const toml::node& n) {
    if (!n.is_array()) return wrong_type(n, key, "a sequence");
    std::vector<std::string> out;
    for (const toml::node& item : *n.as_array()) {
        // A bad element is reported at its own place, but under the key of the whole list. One bad
        // element refuses the list.
        if (!item.is_string()) return wrong_type(item, key, "a string");
        out.push_back(item.as_string()->get());
    }
    return out;
}

Result<std::vector<std::filesystem::path>> read_path_list(std::string_view key, const toml::node& n) {
    if (!n.is_array()) return wrong_type(n, key, "a sequence");
    std::vector<std::filesystem::path> out;
    for (const toml::node& item : *n.as_array()) {
        if (!item.is_string()) return wrong_type(item, key, "path string");
        out.emplace_back(item.as_string()->get());
    }
    return out;
}

struct FieldName {
    std::string_view name;
    std::string_view alias;  // empty when the field has none
};

// Matches the root table's keys against the fields; one node per field.
Result<std::vector<const toml::node*>> collect(const toml::table& root, std::span<const FieldName> fields) {
    // A slot left null means the key was not given. The pointers lead into root, so the table has
    // to outlive the returned vector.
    std::vector<const toml::node*> out(fields.size(), nullptr);
    // The table iterates in sorted key order, not file order: claude_command comes before
    // session_command wherever they stand in the text. That is why the duplicate case below
    // compares source positions.
    for (const auto& [key, node] : root) {
        std::string_view k = key.str();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // The test for an empty alias matters because TOML allows an empty quoted key, which
            // would otherwise match a field that has no alias.
            if (k != fields[i].name && (fields[i].alias.empty() || k != fields[i].alias)) continue;
            // The parser itself refuses a key written twice, so this is reached when a field is
            // given under both its main name and its alias.
            if (out[i]) {
                // Report at whichever of the two names came later in the file.
                const toml::node& later =
                    out[i]->source().begin < node.source().begin ? node : *out[i];
                return SkivError::toml("duplicate field `" + std::string(fields[i].name) + "`" +
                                       where(later));
            }
            out[i] = &node;
            break;
        }
    }
    return out;
}

Result<toml::table> parse_document(std::string_view text) {
    // parse_error derives from std::exception, so it has to be caught first or the line and column
    // would be lost.
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string msg(e.description());
        const auto& src = e.source();
        // A position that is not set tests false, and the message then goes without a place.
        if (src.begin)
            msg += " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
        return SkivError::toml(std::move(msg));
    } catch (const std::exception& e) {
        return SkivError::toml(e.what());
    }
}

// The position in this table is the slot number read in global_config_from_toml; session_command
// is slot 2 under either name.
constexpr FieldName kGlobalFields[] = {
    {"tmux_session_prefix", {}},
    {"worktree_suffix", {}},
    {"session_command", "claude_command"},
    {"session_command_args", "claude_extra_args"},
    {"template_dirs", {}},
    {"clipboard_on_complete", {}},
    {"notify_on_complete", {}},
    {"max_concurrent_agents", {}},
    {"dashboard_key", {}},
    {"overview_key", {}},
    {"escape_time_ms", {}},
};

// The slots here differ from the global table: session_command is slot 3.
constexpr FieldName kWorkspaceFields[] = {
    {"worktree_base_dir", {}},
    {"default_branch", {}},
    {"template_dir", {}},
    {"session_command", "claude_command"},
    {"pre_session_hook", {}},
    {"post_session_hook", {}},
};

}  // namespace

Result<GlobalConfig> global_config_from_toml(std::string_view text) {
    // root stays in scope to the end of the function, which keeps the node pointers in f valid.
    SKIV_TRY(toml::table root, parse_document(text));
    SKIV_TRY(auto f, collect(root, kGlobalFields));
    GlobalConfig c;
    if (f[0]) { SKIV_TRY(c.tmux_session_prefix, read_string("tmux_session_prefix", *f[0])); }
    if (f[1]) { SKIV_TRY(c.worktree_suffix, read_string("worktree_suffix", *f[1])); }
    // TOML has no null, so an optional field is absent only when its key is left out.
    if (f[2]) { SKIV_TRY(c.session_command, read_string("session_command", *f[2])); }
    if (f[3]) { SKIV_TRY(c.session_command_args, read_string_list("session_command_args", *f[3])); }
    if (f[4]) { SKIV_TRY(c.template_dirs, read_path_list("template_dirs", *f[4])); }
    if (f[5]) { SKIV_TRY(c.clipboard_on_complete, read_bool("clipboard_on_complete", *f[5])); }
    if (f[6]) { SKIV_TRY(c.notify_on_complete, read_bool("notify_on_complete", *f[6])); }
    if (f[7]) {
        // The ceiling is the largest signed 64-bit value, which is as far as a TOML integer goes,
        // so in effect only negative numbers are refused here.
        SKIV_TRY(c.max_concurrent_agents,
                 read_unsigned("max_concurrent_agents", *f[7],
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "u64"));
    }
    if (f[8]) { SKIV_TRY(c.dashboard_key, read_string("dashboard_key", *f[8])); }
    if (f[9]) { SKIV_TRY(c.overview_key, read_string("overview_key", *f[9])); }
    if (f[10]) {
        // The bound makes the narrowing cast below lossless: 4294967295 is accepted and 4294967296
        // is refused.
        SKIV_TRY(std::uint64_t v,
                 read_unsigned("escape_time_ms", *f[10], std::numeric_limits<std::uint32_t>::max(), "u32"));
        c.escape_time_ms = static_cast<std::uint32_t>(v);
    }
    return c;
}

Result<WorkspaceConfig> workspace_config_from_toml(std::string_view text) {
    SKIV_TRY(toml::table root, parse_document(text));
    SKIV_TRY(auto f, collect(root, kWorkspaceFields));
    // All fields start absent, so an empty document gives a record with nothing set.
    WorkspaceConfig c;
    if (f[0]) { SKIV_TRY(c.worktree_base_dir, read_path("worktree_base_dir", *f[0])); }
    if (f[1]) { SKIV_TRY(c.default_branch, read_string("default_branch", *f[1])); }
    if (f[2]) { SKIV_TRY(c.template_dir, read_path("template_dir", *f[2])); }
    if (f[3]) { SKIV_TRY(c.session_command, read_string("session_command", *f[3])); }
    if (f[4]) { SKIV_TRY(c.pre_session_hook, read_string("pre_session_hook", *f[4])); }
    if (f[5]) { SKIV_TRY(c.post_session_hook, read_string("post_session_hook", *f[5])); }
    return c;
}

}  // namespace skiv
