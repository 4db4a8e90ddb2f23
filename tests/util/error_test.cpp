/*
 * Pins the exact text a SkivError renders and the operating system code it can carry. The first
 * test compares strings for errors built from a kind with a message, from a kind alone and by the
 * named factories. The second shows that os_error() depends on how the error was made: an errno
 * value or a system-category code is kept, while plain text and a code of another category leave
 * it empty.
 */
#include "error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace skiv {
namespace {

TEST(SkivError, EveryVariantRendersItsFixedText) {
    using K = SkivError::Kind;
    // Kinds given no message have a whole sentence as their text, Other is the message with no
    // prefix, and the trailing newline of the tmux message is kept.
    struct Case {
        SkivError error;
        std::string text;
    } cases[] = {
        {SkivError(K::Git, "m"), "Git error: m"},
        {SkivError(K::GitLibrary, "m"), "Git2 library error: m"},
        {SkivError(K::Tmux, "no server running on /tmp/x\n"), "tmux error: no server running on /tmp/x\n"},
        {SkivError(K::Claude, "m"), "Claude CLI error: m"},
        {SkivError(K::Template, "m"), "Template error: m"},
        {SkivError(K::Config, "m"), "Config error: m"},
        {SkivError(K::State, "missing field `x` at line 1 column 2"),
         "State error: missing field `x` at line 1 column 2"},
        {SkivError(K::Clipboard, "m"), "Clipboard error: m"},
        {SkivError(K::FileWatcher, "m"), "File watcher error: m"},
        {SkivError(K::Io, "background task failed"), "IO error: background task failed"},
        {SkivError(K::Json, "m"), "JSON error: m"},
        {SkivError(K::Toml, "m"), "TOML parse error: m"},
        {SkivError(K::SessionNotFound, "dev"), "Session not found: dev"},
        {SkivError(K::AgentNotFound, "a1"), "Agent not found: a1"},
        {SkivError(K::NotAGitRepo), "Not a git repository"},
        {SkivError(K::NoGitRepos), "No git repositories found in directory"},
        {SkivError(K::NotInitialized), "Skiv not initialized. Run `skiv init` first."},
        {SkivError(K::TmuxNotInstalled), "tmux not installed. Install with: brew install tmux"},
        {SkivError(K::SessionCommandNotFound),
         "Session command not found. Check your session_command setting in config."},
        {SkivError(K::Other, "Session 'x' already exists. Use a different name."),
         "Session 'x' already exists. Use a different name."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
    // rfind with position 0 can only match at the start, so this is a prefix check; what follows
    // the prefix is not compared.
    EXPECT_EQ(SkivError::claude_not_found().text().rfind("claude CLI not found. Install from: ", 0), 0u);
    EXPECT_EQ(SkivError::io_errno(2).text(), "IO error: No such file or directory (os error 2)");
}

// The code of an operating system's error travels with the error, so no
// caller has to read it back out of the text.
TEST(SkivError, KeepsTheOsErrorCode) {
    const SkivError from_errno = SkivError::io_errno(EPIPE);
    ASSERT_TRUE(from_errno.os_error().has_value());
    // Compared with a portable errc condition, onto which the system category maps the raw errno.
    EXPECT_EQ(*from_errno.os_error(), std::errc::broken_pipe);
    EXPECT_EQ(from_errno.text(), "IO error: Broken pipe (os error 32)");

    const SkivError from_system = SkivError::io(std::error_code(ECONNRESET, std::system_category()));
    ASSERT_TRUE(from_system.os_error().has_value());
    EXPECT_EQ(*from_system.os_error(), std::errc::connection_reset);

    // A text that merely looks like one carries no code.
    EXPECT_EQ(SkivError::io("Broken pipe (os error 32)").os_error(), std::nullopt);
    // A broken promise has a code, but from the future category, so it is not taken for an errno
    // value.
    EXPECT_EQ(SkivError::io(std::make_error_code(std::future_errc::broken_promise)).os_error(), std::nullopt);
    EXPECT_EQ(SkivError::other("x").os_error(), std::nullopt);
}

}  // namespace
}  // namespace skiv
