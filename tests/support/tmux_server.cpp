/*
 * Redirects tmux to a private server through environment variables, runs commands against it and
 * polls panes for expected text. The constructor makes the directories and saves the old variables
 * before changing them; the commands name no socket, so they find the server through TMUX_TMPDIR.
 * The destructor therefore has to stop the server before it restores the environment, and removes
 * the directories last.
 */
#include "support/tmux_server.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "infra/process/process.hpp"
#include "infra/tmux/control.hpp"
#include "infra/tmux/controller.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "util/text.hpp"

namespace skiv::test {
namespace {

// Under /tmp rather than TMPDIR: the socket path must stay short. Without
// its own directory the fixture would leave tmux on the user's server, so a
// failure here ends the test program.
std::filesystem::path make_dir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::fprintf(stderr, "TmuxServer: cannot create %s\n", tmpl.c_str());
        std::abort();
    }
    return tmpl;
}

// Keeps an unset variable (nullopt) distinct from an empty one, so that restoring can unset it
// again.
std::optional<std::string> get_env(const char* key) {
    const char* v = std::getenv(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Only a failure to start is reported here. A non-zero exit is left to the caller: tmux() turns it
// into a test failure, while the destructor ignores it, as kill-server fails when no server is
// running.
proc::Output run_tmux_once(std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = "tmux";
    cmd.args = std::move(args);
    auto r = run_sync(proc::run(std::move(cmd)));
    if (!r) {
        ADD_FAILURE() << "cannot run tmux: " << r.error().text();
        return {};
    }
    return *r;
}

}  // namespace

TmuxServer::TmuxServer() {
    socket_dir_ = make_dir("skiv-tmux");
    home_ = make_dir("skiv-home");
    for (const char* key : {"TMUX_TMPDIR", "TMUX", "TMUX_PANE", "HOME", "XDG_CONFIG_HOME"})
        saved_env_.emplace_back(key, get_env(key));
    ::setenv("TMUX_TMPDIR", socket_dir_.c_str(), 1);
    ::unsetenv("TMUX");
    ::unsetenv("TMUX_PANE");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
}

TmuxServer::~TmuxServer() {
    // Still pointed at the private socket directory: only our server dies.
    // Control clients first: a server killed under one may never end.
    tmux::control::close_clients();
    // tmux prefers the server named in TMUX over the one under TMUX_TMPDIR. If a test has set TMUX
    // again, kill-server could end a different server, so it is skipped.
    if (std::getenv("TMUX") == nullptr) (void)run_tmux_once({"kill-server"});
    for (const auto& [key, value] : saved_env_) {
        if (value) ::setenv(key.c_str(), value->c_str(), 1);
        else ::unsetenv(key.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
    std::filesystem::remove_all(home_, ec);
}

std::string TmuxServer::tmux(std::vector<std::string> args) const {
    std::string shown = "tmux";
    for (const auto& a : args) shown += " " + a;
    proc::Output out = run_tmux_once(std::move(args));
    if (!out.status.success()) {
        ADD_FAILURE() << shown << ": " << out.status.to_string() << ": " << text::lossy_utf8(out.err);
        return {};
    }
    return text::trimmed(text::lossy_utf8(out.out));
}

::testing::AssertionResult wait_for_pane_text(const std::string& target, std::string_view needle,
                                              std::chrono::milliseconds timeout) {
    tmux::TmuxController tmux;
    std::string last;
    const bool shown = eventually(
        [&] {
            auto captured = run_sync(tmux.capture_pane(target, 1000));
            // A failed capture counts as "not shown yet" and polling goes on. Its error text
            // replaces the last capture, so a final failure message says why nothing could be
            // read.
            last = captured ? *captured : "(capture failed: " + captured.error().text() + ")";
            return captured && last.find(needle) != std::string::npos;
        },
        timeout);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pane " << target << " never showed \"" << needle
                                         << "\"; last capture:\n"
                                         << last;
}

}  // namespace skiv::test
