#pragma once
// The one error type of the core: a tagged value that renders a fixed text.

#include <optional>
#include <string>
#include <system_error>

namespace skiv {

class SkivError {
public:
    enum class Kind {
        Git,
        GitLibrary,
        Tmux,
        Claude,
        Template,
        Config,
        State,
        Clipboard,
        FileWatcher,
        Io,
        Json,
        Toml,
        SessionNotFound,
        AgentNotFound,
        NotAGitRepo,
        NoGitRepos,
        NotInitialized,
        TmuxNotInstalled,
        ClaudeNotFound,
        SessionCommandNotFound,
        Other,
    };

    // Why an operation turned a request down before it changed anything, so
    // that each caller can word the refusal its own way; None for every
    // other failure.
    enum class Refusal { None, InvalidInput, NameInUse, NotFound, MainSession, Active };

    SkivError(Kind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

    static SkivError git(std::string m) { return {Kind::Git, std::move(m)}; }
    static SkivError git_library(std::string m) { return {Kind::GitLibrary, std::move(m)}; }
    static SkivError tmux(std::string m) { return {Kind::Tmux, std::move(m)}; }
    static SkivError claude(std::string m) { return {Kind::Claude, std::move(m)}; }
    static SkivError template_error(std::string m) { return {Kind::Template, std::move(m)}; }
    static SkivError config(std::string m) { return {Kind::Config, std::move(m)}; }
    static SkivError state(std::string m) { return {Kind::State, std::move(m)}; }
    static SkivError clipboard(std::string m) { return {Kind::Clipboard, std::move(m)}; }
    static SkivError file_watcher(std::string m) { return {Kind::FileWatcher, std::move(m)}; }
    // An I/O error carries the operating system's description or its own text;
    // an operating system's error also keeps its code (see os_error).
    static SkivError io(std::string m) { return {Kind::Io, std::move(m)}; }
    static SkivError io(std::error_code ec);
    // The operating system's error with a text of our own in place of its description.
    static SkivError io(std::error_code ec, std::string m);
    static SkivError io_errno(int err) { return io(std::error_code(err, std::generic_category())); }
    static SkivError json(std::string m) { return {Kind::Json, std::move(m)}; }
    static SkivError toml(std::string m) { return {Kind::Toml, std::move(m)}; }
    static SkivError session_not_found(std::string m) { return {Kind::SessionNotFound, std::move(m)}; }
    static SkivError agent_not_found(std::string m) { return {Kind::AgentNotFound, std::move(m)}; }
    static SkivError not_a_git_repo() { return {Kind::NotAGitRepo}; }
    static SkivError no_git_repos() { return {Kind::NoGitRepos}; }
    static SkivError not_initialized() { return {Kind::NotInitialized}; }
    static SkivError tmux_not_installed() { return {Kind::TmuxNotInstalled}; }
    static SkivError claude_not_found() { return {Kind::ClaudeNotFound}; }
    static SkivError session_command_not_found() { return {Kind::SessionCommandNotFound}; }
    static SkivError other(std::string m) { return {Kind::Other, std::move(m)}; }

    Kind kind() const { return kind_; }
    Refusal refusal() const { return refusal_; }
    // The same error, marked as a refusal.
    SkivError refused(Refusal why) && {
        refusal_ = why;
        return std::move(*this);
    }
    // The carried text (message, or the wrapped error's own text).
    const std::string& message() const { return message_; }
    // The fixed rendering, e.g. "Config error: ..." .
    std::string text() const;
    // The operating system's error this was made from (an errno value, in the
    // generic or system category), so callers decide by kind, not by text.
    const std::optional<std::error_code>& os_error() const { return os_error_; }

    // "No such file or directory (os error 2)" style description of an OS error.
    static std::string describe(std::error_code ec);

    bool operator==(const SkivError&) const = default;

private:
    Refusal refusal_ = Refusal::None;
    Kind kind_;
    std::string message_;
    std::optional<std::error_code> os_error_;
};

}  // namespace skiv
