/*
 * Renders a settings record as TOML text. Each converter drives a private writer that gathers
 * lines in one string, and the order of its calls is the order of the keys. Text and path values
 * are checked for UTF-8 first, then quoted by the shared escaping function, which adds both quote
 * marks itself. The first refused value ends the conversion, and the partial text goes away with
 * the writer.
 */
#include "config/toml_write.hpp"

#include <cstdint>
#include <limits>

#include "util/text.hpp"

namespace skiv {
namespace {

// Each method that can fail checks its value before it touches out_, so a refused value leaves no
// half-written line. Keys are copied without quoting or escaping, so callers must pass names that
// are valid bare TOML keys, as the converters below do.
class TomlWriter {
public:
    Result<void> text(std::string_view key, std::string_view value) {
        if (!text::is_valid_utf8(value))
            return SkivError::config("value of `" + std::string(key) + "` is not valid UTF-8");
        begin(key);
        append_toml_string(out_, value);
        out_ += '\n';
        return {};
    }

    Result<void> path(std::string_view key, const std::filesystem::path& value) {
        if (!text::is_valid_utf8(value.native())) return invalid_path(key);
        begin(key);
        append_toml_string(out_, value.native());
        out_ += '\n';
        return {};
    }

    void boolean(std::string_view key, bool value) {
        begin(key);
        out_ += value ? "true" : "false";
        out_ += '\n';
    }

    Result<void> integer(std::string_view key, std::uint64_t value) {
        // The limit is that of a signed 64-bit integer: 9223372036854775807 is written,
        // 9223372036854775808 is refused. Comparing as unsigned keeps large values from turning
        // negative and slipping past the check.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return SkivError::config("value of `" + std::string(key) + "` (" + std::to_string(value) +
                                     ") is out of range for a TOML integer");
        begin(key);
        out_ += std::to_string(value);
        out_ += '\n';
        return {};
    }

    Result<void> texts(std::string_view key, const std::vector<std::string>& items) {
        // Every element is checked before list() writes the key, because list() has no way to
        // report a failure.
        for (const auto& s : items)
            if (!text::is_valid_utf8(s))
                return SkivError::config("an element of `" + std::string(key) + "` is not valid UTF-8");
        // The explicit return type makes the lambda yield a view of the element instead of a copy.
        // The view stays valid because items outlives the call.
        list(key, items, [](const std::string& s) -> std::string_view { return s; });
        return {};
    }

    Result<void> paths(std::string_view key, const std::vector<std::filesystem::path>& items) {
        for (const auto& p : items)
            if (!text::is_valid_utf8(p.native())) return invalid_path(key);
        list(key, items, [](const std::filesystem::path& p) -> std::string_view { return p.native(); });
        return {};
    }

    // Moves the text out, so this must be the last call on a writer.
    std::string take() { return std::move(out_); }

private:
    static SkivError invalid_path(std::string_view key) {
        return SkivError::config("path contains invalid UTF-8 characters in `" + std::string(key) + "`");
    }

    void begin(std::string_view key) {
        out_ += key;
        out_ += " = ";
    }

    // `view` turns an element into a string_view. No elements give `key = []` and one gives `key =
    // ["a"]`, both on a single line. From two on, each element gets its own line and a comma; the
    // comma after the last one is legal in a TOML array.
    template <class T, class F>
    void list(std::string_view key, const std::vector<T>& items, F view) {
        begin(key);
        if (items.size() < 2) {
            out_ += '[';
            if (!items.empty()) append_toml_string(out_, view(items.front()));
            out_ += "]\n";
            return;
        }
        out_ += "[\n";
        for (const auto& item : items) {
            out_ += "    ";
            append_toml_string(out_, view(item));
            out_ += ",\n";
        }
        out_ += "]\n";
    }

    std::string out_;
};

}  // namespace

// Adds to `out` without clearing it. The bytes are not checked for UTF-8 here, so that remains the
// caller's duty.
void append_toml_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the `< 0x20` test
        // below, breaking multi-byte characters into escapes.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

Result<std::string> global_config_to_toml(const GlobalConfig& c) {
    TomlWriter w;
    SKIV_TRY_VOID(w.text("tmux_session_prefix", c.tmux_session_prefix));
    SKIV_TRY_VOID(w.text("worktree_suffix", c.worktree_suffix));
    if (c.session_command) SKIV_TRY_VOID(w.text("session_command", *c.session_command));
    // Written even when empty, as `session_command_args = []`, unlike the optional command above,
    // which gets no line when unset.
    SKIV_TRY_VOID(w.texts("session_command_args", c.session_command_args));
    SKIV_TRY_VOID(w.paths("template_dirs", c.template_dirs));
    w.boolean("clipboard_on_complete", c.clipboard_on_complete);
    w.boolean("notify_on_complete", c.notify_on_complete);
    if (c.max_concurrent_agents) SKIV_TRY_VOID(w.integer("max_concurrent_agents", *c.max_concurrent_agents));
    SKIV_TRY_VOID(w.text("dashboard_key", c.dashboard_key));
    SKIV_TRY_VOID(w.text("overview_key", c.overview_key));
    SKIV_TRY_VOID(w.integer("escape_time_ms", c.escape_time_ms));
    return w.take();
}

// A record with nothing set gives an empty string, which is itself a valid TOML document.
Result<std::string> workspace_config_to_toml(const WorkspaceConfig& c) {
    TomlWriter w;
    if (c.worktree_base_dir) SKIV_TRY_VOID(w.path("worktree_base_dir", *c.worktree_base_dir));
    if (c.default_branch) SKIV_TRY_VOID(w.text("default_branch", *c.default_branch));
    if (c.template_dir) SKIV_TRY_VOID(w.path("template_dir", *c.template_dir));
    if (c.session_command) SKIV_TRY_VOID(w.text("session_command", *c.session_command));
    if (c.pre_session_hook) SKIV_TRY_VOID(w.text("pre_session_hook", *c.pre_session_hook));
    if (c.post_session_hook) SKIV_TRY_VOID(w.text("post_session_hook", *c.post_session_hook));
    return w.take();
}

}  // namespace skiv
