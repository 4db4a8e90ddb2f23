#pragma once
// A private tmux server stopped with SIGSTOP while this lives (or until
// resume()), and a test's own default time limit for tmux commands.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "infra/tmux/runner.hpp"
#include "support/tmux_server.hpp"

namespace skiv::test {

class StoppedTmux {
public:
    // The server must be running (it has a session).
    explicit StoppedTmux(const TmuxServer& server) : pid_(std::stoi(server.tmux({"display-message", "-p", "#{pid}"}))) {
        EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    }
    ~StoppedTmux() { resume(); }
    StoppedTmux(const StoppedTmux&) = delete;
    StoppedTmux& operator=(const StoppedTmux&) = delete;

    void resume() {
        if (stopped_) ::kill(pid_, SIGCONT);
        stopped_ = false;
    }

private:
    pid_t pid_;
    bool stopped_ = true;
};

class TmuxTimeLimit {
public:
    explicit TmuxTimeLimit(std::chrono::milliseconds limit) : saved_(tmux::set_default_time_limit(limit)) {}
    ~TmuxTimeLimit() { tmux::set_default_time_limit(saved_); }
    TmuxTimeLimit(const TmuxTimeLimit&) = delete;
    TmuxTimeLimit& operator=(const TmuxTimeLimit&) = delete;

private:
    std::chrono::milliseconds saved_;
};

}  // namespace skiv::test
