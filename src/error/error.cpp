/*
 * Turns std::error_code values into I/O errors and renders an error of whichever kind as text.
 * Both io overloads here store the code in os_error_ only when it belongs to the generic or system
 * category, so a caller that finds one can compare it as an operating system error. The text is
 * put together on demand from kind_ and message_ alone; the refusal mark does not change it.
 */
#include "error/error.hpp"

namespace skiv {

namespace {

// Categories are compared by identity, so a library's own category fails here even if its numbers
// match errno values.
bool from_the_os(const std::error_code& ec) {
    return ec.category() == std::generic_category() || ec.category() == std::system_category();
}

}  // namespace

SkivError SkivError::io(std::error_code ec) {
    SkivError e(Kind::Io, describe(ec));
    if (from_the_os(ec)) e.os_error_ = ec;
    return e;
}

SkivError SkivError::io(std::error_code ec, std::string m) {
    SkivError e(Kind::Io, std::move(m));
    if (from_the_os(ec)) e.os_error_ = ec;
    return e;
}

// The number is added only for system codes; a code of another category keeps its bare message.
std::string SkivError::describe(std::error_code ec) {
    if (from_the_os(ec)) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

std::string SkivError::text() const {
    switch (kind_) {
        case Kind::Git: return "Git error: " + message_;
        case Kind::GitLibrary: return "Git2 library error: " + message_;
        case Kind::Tmux: return "tmux error: " + message_;
        case Kind::Claude: return "Claude CLI error: " + message_;
        case Kind::Template: return "Template error: " + message_;
        case Kind::Config: return "Config error: " + message_;
        case Kind::State: return "State error: " + message_;
        case Kind::Clipboard: return "Clipboard error: " + message_;
        case Kind::FileWatcher: return "File watcher error: " + message_;
        case Kind::Io: return "IO error: " + message_;
        case Kind::Json: return "JSON error: " + message_;
        case Kind::Toml: return "TOML parse error: " + message_;
        case Kind::SessionNotFound: return "Session not found: " + message_;
        case Kind::AgentNotFound: return "Agent not found: " + message_;
        // From here to SessionCommandNotFound the sentence is complete in itself and message_ is
        // left out.
        case Kind::NotAGitRepo: return "Not a git repository";
        case Kind::NoGitRepos: return "No git repositories found in directory";
        case Kind::NotInitialized: return "Skiv not initialized. Run `skiv init` first.";
        case Kind::TmuxNotInstalled: return "tmux not installed. Install with: brew install tmux";
        case Kind::ClaudeNotFound:
            return "claude CLI not found. Install from: https://docs.anthropic.com/en/docs/claude-code";
        case Kind::SessionCommandNotFound:
            return "Session command not found. Check your session_command setting in config.";
        case Kind::Other: return message_;
    }
    // Each enumerator returns above, so only a kind_ value outside the enumeration gets here.
    return message_;
}

}  // namespace skiv
