#pragma once
// A private tmux server for one test.
//
// The fixture points tmux at a socket directory of its own (TMUX_TMPDIR),
// unsets TMUX and TMUX_PANE so no command can reach the user's server, and
// gives tmux an empty HOME so no user configuration is read. On destruction
// it kills that private server, restores the environment and removes its
// directories. The environment is process-wide: one fixture at a time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace skiv::test {

class TmuxServer {
public:
    TmuxServer();
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    const std::filesystem::path& socket_dir() const { return socket_dir_; }
    const std::filesystem::path& home() const { return home_; }

    // Runs tmux once against the private server; the trimmed output, or a
    // test failure (and "") when tmux fails.
    std::string tmux(std::vector<std::string> args) const;

private:
    std::filesystem::path socket_dir_;
    std::filesystem::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Captures `target` until its text contains `needle` or `timeout` passes.
// Fails with the last capture in the message.
::testing::AssertionResult wait_for_pane_text(const std::string& target, std::string_view needle,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace skiv::test
