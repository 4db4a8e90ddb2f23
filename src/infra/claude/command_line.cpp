#include "infra/claude/command_line.hpp"

#include <algorithm>

namespace skiv::claude {
namespace {

std::string join_blank(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.push_back(' ');
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string escape_single_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out;
}

std::string shell_quote(std::string_view text) {
    return "'" + escape_single_quotes(text) + "'";
}

std::string typed_shell_word(std::string_view text) {
    auto edits_the_line = [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\n') || c == 0x7F;
    };
    if (std::none_of(text.begin(), text.end(), edits_the_line)) return shell_quote(text);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "$'";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            // Always two digits: a hex digit after the escape stays text.
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('\'');
    return out;
}

std::optional<std::string> system_prompt_part(const std::optional<std::string>& system_prompt) {
    if (!system_prompt) return std::nullopt;
    return "--system-prompt " + typed_shell_word(*system_prompt);
}

std::string join_tools(const std::vector<std::string>& tools) {
    std::string out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) out.push_back(',');
        out += tools[i];
    }
    return out;
}

std::string interactive_command(const InteractiveOptions& o) {
    std::vector<std::string> parts{o.command};
    if (o.resume_id) {
        parts.push_back("--resume");
        parts.push_back(typed_shell_word(*o.resume_id));
    } else if (o.session_id) {
        parts.push_back("--session-id");
        parts.push_back(typed_shell_word(*o.session_id));
    }
    if (o.system_prompt) {
        parts.push_back("--system-prompt");
        parts.push_back(typed_shell_word(*o.system_prompt));
    }
    if (!o.allowed_tools.empty()) {
        parts.push_back("--allowedTools");
        parts.push_back(typed_shell_word(join_tools(o.allowed_tools)));
    }
    if (!o.disallowed_tools.empty()) {
        parts.push_back("--disallowedTools");
        parts.push_back(typed_shell_word(join_tools(o.disallowed_tools)));
    }
    if (o.permission_mode) {
        parts.push_back("--permission-mode");
        parts.push_back(typed_shell_word(*o.permission_mode));
    }
    for (const auto& a : o.extra_args) parts.push_back(a);
    return join_blank(parts);
}

std::string session_startup_command(std::string_view command, const std::vector<std::string>& args) {
    std::string out(command);
    for (const auto& a : args) {
        out.push_back(' ');
        out += a;
    }
    return out;
}

}  // namespace skiv::claude
