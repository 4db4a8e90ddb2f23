/*
 * Builds the command lines and argument lists that start the agent program. agent_args lays out
 * the parts in a fixed order and writes each free text in the chosen quoting; agent_line joins
 * those parts behind the command, and the three builders at the end fill an AgentArgs and ask for
 * typed quoting. Flags, extra arguments and the command itself bypass quoting, so a shell will
 * still split and expand them.
 */
#include "infra/claude/command_line.hpp"

#include <algorithm>

namespace skiv::claude {

// For example, it's becomes it'\''s: the quote grows from one byte to four, and the result is
// meant to stand between single quotes.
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
        // Without the cast, a signed char makes UTF-8 bytes from 0x80 up negative, so they would
        // count as below 0x20.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\n') || c == 0x7F;
    };
    if (std::none_of(text.begin(), text.end(), edits_the_line)) return shell_quote(text);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "$'";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Inside $'...' a backslash starts an escape, so it must be doubled here, whereas
        // shell_quote leaves it alone.
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) {
            // Always two digits: a hex digit after the escape stays text.
            out += "\\x";
            // High four bits first: ESC, 0x1B, is written as \x1b.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('\'');
    return out;
}

std::string join_tools(const std::vector<std::string>& tools) {
    std::string out;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (i) out.push_back(',');
        out += tools[i];
    }
    return out;
}

std::vector<std::string> agent_args(const AgentArgs& a, Quoting quoting) {
    auto word = [quoting](std::string_view text) {
        switch (quoting) {
            case Quoting::Typed: return typed_shell_word(text);
            case Quoting::Shell: return shell_quote(text);
            case Quoting::None: break;
        }
        return std::string(text);
    };
    std::vector<std::string> parts = a.flags;
    auto option = [&](const char* name, std::string_view value) {
        parts.emplace_back(name);
        parts.push_back(word(value));
    };
    if (a.resume_id) option("--resume", *a.resume_id);
    else if (a.session_id) option("--session-id", *a.session_id);
    // The empty part becomes a second blank once agent_line joins the parts, as in "json
    // 'prompt'"; a shell reads the two blanks as one separator.
    if (a.system_prompt) option("--system-prompt", *a.system_prompt);
    else if (a.system_prompt_place) parts.emplace_back();
    // The list is joined first and then quoted, so a,b arrives as a single argument.
    if (!a.allowed_tools.empty()) option("--allowedTools", join_tools(a.allowed_tools));
    if (!a.disallowed_tools.empty()) option("--disallowedTools", join_tools(a.disallowed_tools));
    if (a.permission_mode) option("--permission-mode", *a.permission_mode);
    parts.insert(parts.end(), a.extra_args.begin(), a.extra_args.end());
    if (a.prompt) parts.push_back(word(*a.prompt));
    return parts;
}

std::string agent_line(std::string_view command, const AgentArgs& args, Quoting quoting) {
    std::string out(command);
    for (const auto& part : agent_args(args, quoting)) {
        out.push_back(' ');
        out += part;
    }
    return out;
}

std::string interactive_command(const InteractiveOptions& o) {
    return agent_line(o.command,
                      {.resume_id = o.resume_id,
                       .session_id = o.session_id,
                       .system_prompt = o.system_prompt,
                       .allowed_tools = o.allowed_tools,
                       .disallowed_tools = o.disallowed_tools,
                       .permission_mode = o.permission_mode,
                       .extra_args = o.extra_args},
                      Quoting::Typed);
}

// Arguments go in as extra_args, which agent_args copies without quoting; the Quoting value
// therefore changes nothing here.
std::string session_startup_command(std::string_view command, const std::vector<std::string>& args) {
    return agent_line(command, {.extra_args = args}, Quoting::Typed);
}

std::string headless_session_command(std::string_view command, const std::optional<std::string>& system_prompt,
                                     std::string_view prompt) {
    return agent_line(command,
                      {.flags = {"-p", "--output-format", "json"},
                       .system_prompt = system_prompt,
                       .system_prompt_place = true,
                       .prompt = std::string(prompt)},
                      Quoting::Typed);
}

}  // namespace skiv::claude
