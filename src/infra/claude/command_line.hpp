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

// How the free texts (ids, prompts, tool lists, the permission mode) of an
// agent command line are written.
enum class Quoting {
    Typed,  // typed into an interactive shell: typed_shell_word
    Shell,  // read by `sh -c`: shell_quote
    None,   // handed to the program directly, one argument each
};

// Every part of an agent program's command line after the program, in the
// order it is written: the fixed flags, --resume 'id' | --session-id 'id',
// --system-prompt 'p', --allowedTools 'a,b', --disallowedTools 'c',
// --permission-mode 'm', the extra arguments, the prompt. Ids and the
// permission mode are free texts too: a template or a resumed session can
// bring them from outside. A present but empty value still gives its option
// name and an empty text.
struct AgentArgs {
    std::vector<std::string> flags{};  // fixed options, as written
    std::optional<std::string> resume_id{};  // wins over session_id
    std::optional<std::string> session_id{};
    std::optional<std::string> system_prompt{};
    // An absent system prompt still takes one (empty) place in the line.
    bool system_prompt_place = false;
    std::vector<std::string> allowed_tools{};
    std::vector<std::string> disallowed_tools{};
    std::optional<std::string> permission_mode{};
    std::vector<std::string> extra_args{};  // the user's own settings: as written, in order
    std::optional<std::string> prompt{};
};

// The items after the program, each free text written as `quoting` says.
std::vector<std::string> agent_args(const AgentArgs& args, Quoting quoting);

// The command (as written; it may hold its own arguments) and the items of
// agent_args, joined by single blanks.
std::string agent_line(std::string_view command, const AgentArgs& args, Quoting quoting);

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

// The line that starts an interactive agent, typed into a pane's shell:
// agent_line with Quoting::Typed.
std::string interactive_command(const InteractiveOptions& options);

// The line that starts a session's interactive agent program: the command
// followed by each argument, joined by single blanks, unquoted.
std::string session_startup_command(std::string_view command, const std::vector<std::string>& args);

// The line that starts a headless session's agent program in its window:
// "<command> -p --output-format json <--system-prompt 'p' or nothing> 'prompt'",
// free texts as typed words.
std::string headless_session_command(std::string_view command, const std::optional<std::string>& system_prompt,
                                     std::string_view prompt);

// Tool names joined by "," with nothing around the commas.
std::string join_tools(const std::vector<std::string>& tools);

}  // namespace skiv::claude
