#include <gtest/gtest.h>

#include "commands/common/agent_program.hpp"
#include "support/async.hpp"
#include "support/tmux_server.hpp"

namespace skiv::commands {
namespace {

// A recorded window id is trusted only while it still names the session's
// window: after a tmux restart the same id can belong to another window.
TEST(SessionWindowTarget, RecordedIdIsCheckedAgainstTheSessionsWindow) {
    test::TmuxServer server;
    server.tmux({"new-session", "-d", "-s", "skiv-w", "-n", "main"});
    std::string a = server.tmux({"new-window", "-t", "=skiv-w:", "-n", "a", "-P", "-F", "#{window_id}"});
    std::string b = server.tmux({"new-window", "-t", "=skiv-w:", "-n", "b", "-P", "-F", "#{window_id}"});

    Session s = Session::create("a", "feat/a", "/tmp", a);
    EXPECT_EQ(test::run_sync(session_window_target("skiv-w", s)).value(), a);

    s.tmux_window = b;  // stale: now another session's window
    EXPECT_EQ(test::run_sync(session_window_target("skiv-w", s)).value(), a);

    s.tmux_window = "@999";  // gone
    EXPECT_EQ(test::run_sync(session_window_target("skiv-w", s)).value(), a);

    Session gone = Session::create("c", "feat/c", "/tmp", b);
    auto r = test::run_sync(session_window_target("skiv-w", gone));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Tmux);
}

}  // namespace
}  // namespace skiv::commands
