#pragma once
// Command lines of the agent program that a shell reads: typed into a tmux
// pane, or run by `sh -c` for a headless agent whose command holds a blank.
// Every free text goes in as one quoted word so the program receives it
// unchanged. Pure functions; nothing here runs or fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::claude {

// Every ' becomes '\'' (close the quoted string, an escaped quote, reopen it).
std::string escape_single_quotes(std::string_view text);

// The text as one single-quoted shell word: "'" + escaped + "'". For lines a
// shell runs as given (`sh -c`), not for lines typed into one.
std::string shell_quote(std::string_view text);

// The text as one word of a line typed into an interactive shell. Its line
// editor acts on control characters even inside quotes (Ctrl-U erases what
// was typed before it, a tab completes, ESC starts a key sequence), so none
// may be typed. A text with none but line feeds is shell_quote's word; a
// line feed inside single quotes is data, the shell reads on to the closing
// quote. Any other text becomes one ANSI-C quoted word $'...' (bash, zsh) in
// which every control byte is written as an escape, never as itself.
std::string typed_shell_word(std::string_view text);

// "--system-prompt <word>" (typed_shell_word) when a system prompt is given,
// else nullopt (the headless session start line then puts an empty text in
// its place).
std::optional<std::string> system_prompt_part(const std::optional<std::string>& system_prompt);

struct InteractiveOptions {
    std::string command{};  // put in unchanged; may hold its own arguments
    std::optional<std::string> system_prompt{};
    std::vector<std::string> allowed_tools{};
    std::vector<std::string> disallowed_tools{};
    std::optional<std::string> permission_mode{};
    std::optional<std::string> resume_id{};   // wins over session_id
    std::optional<std::string> session_id{};
    std::vector<std::string> extra_args{};    // unquoted, in order
};

// The line that starts an interactive agent, typed into a pane's shell, parts
// joined by single blanks: command, --resume 'id' | --session-id 'id',
// --system-prompt 'p', --allowedTools 'a,b', --disallowedTools 'c',
// --permission-mode 'm', extra args, each value one typed_shell_word. Ids and
// the permission mode are quoted too: a template or a resumed session can
// bring them from outside. The extra arguments are the user's own settings
// and go in as written.
// A present but empty value still gives its option name and an empty part.
std::string interactive_command(const InteractiveOptions& options);

// The command followed by each argument, joined by single blanks, unquoted.
std::string session_startup_command(std::string_view command, const std::vector<std::string>& args);

// Tool names joined by "," with nothing around the commas.
std::string join_tools(const std::vector<std::string>& tools);

}  // namespace skiv::claude
