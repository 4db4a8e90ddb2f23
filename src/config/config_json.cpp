/*
 * Converts the two settings records to and from JSON. Writing tests all text and paths for UTF-8
 * first and only then emits one object in a fixed key order. Reading goes from text through
 * json::parse to a node; field_nodes turns an object or an array into one node pointer per field,
 * and the record readers convert slot by slot, ending at the first failure. The slots are tied by
 * position to the name tables, so a table, its alias indices and the f[...] reads have to change
 * together.
 */
#include "config/config_json.hpp"

#include <array>
#include <optional>
#include <vector>

#include "util/text.hpp"

namespace skiv {
namespace {

using json::Node;
using json::Reader;
namespace fs = std::filesystem;

// Goes into error messages as what was expected, both for a node of the wrong type and for an
// array that is too long.
constexpr std::string_view kGlobalExpected = "struct GlobalConfig";
constexpr std::string_view kWorkspaceExpected = "struct WorkspaceConfig";

// ---- writing ----

bool utf8(const std::string& s) { return text::is_valid_utf8(s); }
bool utf8(const fs::path& p) { return text::is_valid_utf8(p.native()); }
// An absent value passes, as it is written as null and has no bytes to test. The templates stay
// below the string and path overloads because argument-dependent lookup on std types would not
// find an overload declared later in this namespace.
template <class T>
bool utf8(const std::optional<T>& v) { return !v || utf8(*v); }
template <class T>
bool utf8(const std::vector<T>& v) {
    for (const auto& x : v)
        if (!utf8(x)) return false;
    return true;
}

void put(json::Writer& w, std::string_view key, const std::string& s) { w.field(key, s); }
void put(json::Writer& w, std::string_view key, const fs::path& p) { w.field(key, p.native()); }
// Writes the key in either case, so a reader can rely on it being there. The string and path
// overloads have to be declared above, as with utf8.
template <class T>
void put(json::Writer& w, std::string_view key, const std::optional<T>& v) {
    if (v) put(w, key, *v);
    else w.field_null(key);
}
template <class T>
void put_list(json::Writer& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const auto& item : items) {
        // A path goes out as its native bytes, which write_json has already tested for UTF-8.
        if constexpr (std::is_same_v<T, fs::path>) w.string(item.native());
        else w.string(item);
    }
    w.end_array();
}

SkivError not_utf8() { return SkivError::json("path or text contains invalid UTF-8 characters"); }

// ---- reading ----

Result<fs::path> path(const Reader& r, const Node& n) {
    if (!n.is_string()) return r.invalid_type(n, "path string");
    return fs::path(n.s);
}

// A null pointer means the key was not given. That and an explicit null both give nullopt;
// anything else has to be a string.
Result<std::optional<fs::path>> opt_path(const Reader& r, const Node* n) {
    if (!n || n->is_null()) return std::optional<fs::path>{};
    SKIV_TRY(fs::path p, path(r, *n));
    return std::optional<fs::path>(std::move(p));
}

Result<std::optional<std::uint64_t>> opt_u64(const Reader& r, const Node* n) {
    if (!n || n->is_null()) return std::optional<std::uint64_t>{};
    SKIV_TRY(std::uint64_t v, r.u64(*n));
    return std::optional<std::uint64_t>(v);
}

Result<std::vector<std::string>> string_list(const Reader& r, const Node& n) {
    if (!n.is_array()) return r.invalid_type(n, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : n.items) {
        SKIV_TRY(std::string s, r.string(item));
        out.push_back(std::move(s));
    }
    return out;
}

Result<std::vector<fs::path>> path_list(const Reader& r, const Node& n) {
    if (!n.is_array()) return r.invalid_type(n, "a sequence");
    std::vector<fs::path> out;
    for (const auto& item : n.items) {
        SKIV_TRY(fs::path p, path(r, item));
        out.push_back(std::move(p));
    }
    return out;
}

// The field member is an index into the names array handed to field_nodes along with the aliases.
struct Alias {
    std::string_view name;
    std::size_t field;
};

// One node per field, from an object (by name, with the aliases folded into
// their fields) or from an array (by position).
template <std::size_t N, std::size_t A>
Result<std::array<const Node*, N>> field_nodes(const Reader& r, const Node& n, std::string_view expected,
                                               const std::array<std::string_view, N>& names,
                                               const std::array<Alias, A>& aliases) {
    // All slots start as null pointers. The record readers take null as not given, and the
    // duplicate test below takes non-null as already filled.
    std::array<const Node*, N> out{};
    if (n.is_array()) {
        // An array of 7 read as a WorkspaceConfig fails with "invalid length 7, expected struct
        // WorkspaceConfig with 6 elements". A shorter array is fine: its missing trailing slots
        // stay null.
        if (n.items.size() > N)
            return r.error(n, "invalid length " + std::to_string(n.items.size()) + ", expected " +
                                  std::string(expected) + " with " + std::to_string(N) + " elements");
        // The slots point into the node's own storage, here and for objects, so the node has to
        // outlive the returned array.
        for (std::size_t i = 0; i < n.items.size(); ++i) out[i] = &n.items[i];
        return out;
    }
    if (!n.is_object()) return r.invalid_type(n, expected);
    // Both names of a field count as the same field, so either given twice is
    // a duplicate, reported under the main name.
    json::UnknownKeys unknown;
    for (std::size_t m = 0; m < n.members.size(); ++m) {
        const auto& [key, value] = n.members[m];
        std::optional<std::size_t> field;
        // Main names are tried before aliases, and the test of field in both loop conditions stops
        // the search at the first match.
        for (std::size_t i = 0; i < N && !field; ++i)
            if (names[i] == key) field = i;
        for (std::size_t i = 0; i < A && !field; ++i)
            if (aliases[i].name == key) field = aliases[i].field;
        if (!field) {
            // An unknown key is passed over the first time, but the same unknown key given again
            // is refused. The position comes from key_ends, indexed in step with members, or is 0
            // when none was recorded for this member.
            if (unknown.repeat(key))
                return r.error_at(m < n.key_ends.size() ? n.key_ends[m] : 0, "duplicate field `" + key + "`");
            continue;
        }
        // With session_command followed by claude_command in the global record, the first fills
        // slot 2 and the alias then leads to slot 2 again, so the error names session_command. A
        // first value of null counts too, since the slot holds a pointer to the null node.
        if (out[*field]) return r.error_at(m < n.key_ends.size() ? n.key_ends[m] : 0,
                              "duplicate field `" + std::string(names[*field]) + "`");
        out[*field] = &value;
    }
    return out;
}

// The order is the slot order used in read_global_config_json and also the order of a positional
// array, so inserting a name in the middle shifts both.
constexpr std::array<std::string_view, 11> kGlobalNames = {
    "tmux_session_prefix", "worktree_suffix",    "session_command", "session_command_args",
    "template_dirs",       "clipboard_on_complete", "notify_on_complete", "max_concurrent_agents",
    "dashboard_key",       "overview_key",       "escape_time_ms",
};

// Slot 2 is session_command and slot 3 is session_command_args in the table above.
constexpr std::array<Alias, 2> kGlobalAliases = {{{"claude_command", 2}, {"claude_extra_args", 3}}};

constexpr std::array<std::string_view, 6> kWorkspaceNames = {
    "worktree_base_dir", "default_branch", "template_dir", "session_command", "pre_session_hook", "post_session_hook",
};

// The same alias as in the global table, but session_command sits in slot 3 here.
constexpr std::array<Alias, 1> kWorkspaceAliases = {{{"claude_command", 3}}};

}  // namespace

Result<void> write_json(json::Writer& w, const GlobalConfig& c) {
    // Tested in full before begin_object, since a failure later would leave half an object in the
    // caller's writer. A new text or path field needs a test here as well as a put below.
    if (!utf8(c.tmux_session_prefix) || !utf8(c.worktree_suffix) || !utf8(c.session_command) ||
        !utf8(c.session_command_args) || !utf8(c.template_dirs) || !utf8(c.dashboard_key) || !utf8(c.overview_key))
        return not_utf8();
    w.begin_object();
    put(w, "tmux_session_prefix", c.tmux_session_prefix);
    put(w, "worktree_suffix", c.worktree_suffix);
    put(w, "session_command", c.session_command);
    put_list(w, "session_command_args", c.session_command_args);
    put_list(w, "template_dirs", c.template_dirs);
    w.key("clipboard_on_complete");
    w.boolean(c.clipboard_on_complete);
    w.key("notify_on_complete");
    w.boolean(c.notify_on_complete);
    w.key("max_concurrent_agents");
    // The put overloads cover only text and paths, so the optional number has its null case
    // written out.
    if (c.max_concurrent_agents) w.u64(*c.max_concurrent_agents);
    else w.null();
    put(w, "dashboard_key", c.dashboard_key);
    put(w, "overview_key", c.overview_key);
    w.key("escape_time_ms");
    w.u64(c.escape_time_ms);
    w.end_object();
    return {};
}

Result<void> write_json(json::Writer& w, const WorkspaceConfig& c) {
    if (!utf8(c.worktree_base_dir) || !utf8(c.default_branch) || !utf8(c.template_dir) ||
        !utf8(c.session_command) || !utf8(c.pre_session_hook) || !utf8(c.post_session_hook))
        return not_utf8();
    w.begin_object();
    put(w, "worktree_base_dir", c.worktree_base_dir);
    put(w, "default_branch", c.default_branch);
    put(w, "template_dir", c.template_dir);
    put(w, "session_command", c.session_command);
    put(w, "pre_session_hook", c.pre_session_hook);
    put(w, "post_session_hook", c.post_session_hook);
    w.end_object();
    return {};
}

Result<std::string> global_config_to_json(const GlobalConfig& config, bool pretty) {
    json::Writer w(pretty);
    // On failure the local writer is dropped, so no partial JSON reaches the caller.
    SKIV_TRY_VOID(write_json(w, config));
    return w.take();
}

Result<std::string> workspace_config_to_json(const WorkspaceConfig& config, bool pretty) {
    json::Writer w(pretty);
    SKIV_TRY_VOID(write_json(w, config));
    return w.take();
}

Result<GlobalConfig> read_global_config_json(const Node& n, const Reader& r) {
    if (!n.is_object() && !n.is_array()) return r.invalid_type(n, kGlobalExpected);
    SKIV_TRY(auto f, field_nodes(r, n, kGlobalExpected, kGlobalNames, kGlobalAliases));
    // Starts with the record's defaults, and a slot that was not given leaves its default in
    // place.
    GlobalConfig c;
    // The guard tests the pointer, not the value: an explicit null is still passed to r.string and
    // is not treated as a missing key.
    if (f[0]) { SKIV_TRY(c.tmux_session_prefix, r.string(*f[0])); }
    if (f[1]) { SKIV_TRY(c.worktree_suffix, r.string(*f[1])); }
    // Optional fields need no guard, because the helper takes the pointer itself and handles a
    // missing key.
    SKIV_TRY(c.session_command, r.opt_string(f[2]));
    if (f[3]) { SKIV_TRY(c.session_command_args, string_list(r, *f[3])); }
    if (f[4]) { SKIV_TRY(c.template_dirs, path_list(r, *f[4])); }
    if (f[5]) { SKIV_TRY(c.clipboard_on_complete, r.boolean(*f[5])); }
    if (f[6]) { SKIV_TRY(c.notify_on_complete, r.boolean(*f[6])); }
    SKIV_TRY(c.max_concurrent_agents, opt_u64(r, f[7]));
    if (f[8]) { SKIV_TRY(c.dashboard_key, r.string(*f[8])); }
    if (f[9]) { SKIV_TRY(c.overview_key, r.string(*f[9])); }
    if (f[10]) { SKIV_TRY(c.escape_time_ms, r.u32(*f[10])); }
    return c;
}

Result<WorkspaceConfig> read_workspace_config_json(const Node& n, const Reader& r) {
    if (!n.is_object() && !n.is_array()) return r.invalid_type(n, kWorkspaceExpected);
    SKIV_TRY(auto f, field_nodes(r, n, kWorkspaceExpected, kWorkspaceNames, kWorkspaceAliases));
    WorkspaceConfig c;
    SKIV_TRY(c.worktree_base_dir, opt_path(r, f[0]));
    SKIV_TRY(c.default_branch, r.opt_string(f[1]));
    SKIV_TRY(c.template_dir, opt_path(r, f[2]));
    SKIV_TRY(c.session_command, r.opt_string(f[3]));
    SKIV_TRY(c.pre_session_hook, r.opt_string(f[4]));
    SKIV_TRY(c.post_session_hook, r.opt_string(f[5]));
    return c;
}

Result<GlobalConfig> global_config_from_json(std::string_view text) {
    SKIV_TRY(Node n, json::parse(text));
    // The reader is built over the same text that was parsed, so that its errors can give a place
    // in that text.
    return read_global_config_json(n, Reader(json::Source(text)));
}

Result<WorkspaceConfig> workspace_config_from_json(std::string_view text) {
    SKIV_TRY(Node n, json::parse(text));
    return read_workspace_config_json(n, Reader(json::Source(text)));
}

}  // namespace skiv
