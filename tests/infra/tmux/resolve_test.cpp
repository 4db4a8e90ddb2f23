#include <gtest/gtest.h>

#include "infra/tmux/resolve.hpp"
#include "support/async.hpp"
#include "support/tmux_server.hpp"

namespace skiv::tmux {
namespace {

// A recorded window id is trusted only while it still names the session's
// window: after a tmux restart the same id can belong to another window.
TEST(SessionWindowTarget, RecordedIdIsCheckedAgainstTheSessionsWindow) {
    test::TmuxServer server;
    server.tmux({"new-session", "-d", "-s", "skiv-w", "-n", "main"});
    std::string a = server.tmux({"new-window", "-t", "=skiv-w:", "-n", "a", "-P", "-F", "#{window_id}"});
    std::string b = server.tmux({"new-window", "-t", "=skiv-w:", "-n", "b", "-P", "-F", "#{window_id}"});

    EXPECT_EQ(test::run_sync(session_window("skiv-w", "a", a)).value(), a);

    EXPECT_EQ(test::run_sync(session_window("skiv-w", "a", b)).value(), a);  // stale: another session's window
    EXPECT_EQ(test::run_sync(session_window("skiv-w", "a", "@999")).value(), a);  // gone

    auto r = test::run_sync(session_window("skiv-w", "c", b));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Tmux);
}

}  // namespace
}  // namespace skiv::tmux
