// Targets must name exactly one object: tmux itself matches prefixes, and
// reads a bare name as a window of the current session first.

#include "infra/tmux/target.hpp"

#include <gtest/gtest.h>

#include "infra/tmux/controller.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "support/tmux_server.hpp"

namespace skiv::tmux {
namespace {

using test::run_sync;

// Each character that cannot stay becomes one underscore: the two-byte C1 control gives a single
// "_", while two invalid bytes give two, because each stands alone.
TEST(Target, SanitizedNamesAreWhatTmuxKeeps) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"skiv-app", "skiv-app"},
        {"feat.x:y", "feat_x_y"},
        {"a\\b", "a_b"},
        {"tab\there\nnl\x7f", "tab_here_nl_"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // printable UTF-8 and spaces stay
        {"bad\xff\xc3", "bad__"},                                  // stray and cut-off bytes
        {"c1\xc2\x85", "c1_"},                                     // a C1 control
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_session_name(c.in), c.out) << c.in;
        // Sanitizing twice must change nothing, since a name may come in already sanitized and has
        // to lead to the same session.
        EXPECT_EQ(sanitize_session_name(c.out), c.out) << "twice: " << c.in;
    }
    // The leading "=" asks tmux for an exact match and the trailing ":" marks the name as a
    // session. The name is sanitized on the way: "feat.x" becomes "feat_x", then "=feat_x:".
    EXPECT_EQ(*session_target("feat.x"), "=feat_x:");
    EXPECT_FALSE(session_target("").ok());
}

TEST(Target, IdsAreCheckedBeforeTheyBecomeTargets) {
    EXPECT_EQ(*window_target("@12"), "@12");
    EXPECT_EQ(*pane_target("%0"), "%0");
    // Only "@" followed by digits passes. A pane id, a session target, a sign or a trailing letter
    // is refused, and so is the bare "@".
    for (std::string bad : {"", "@", "12", "%3", "@1a", "=s:", "@-1"}) EXPECT_FALSE(window_target(bad).ok()) << bad;
    for (std::string bad : {"", "%", "@3", "% 3", "%3.1"}) EXPECT_FALSE(pane_target(bad).ok()) << bad;
    EXPECT_EQ(window_target("").error().kind(), SkivError::Kind::Tmux);
}

class ExactTargets : public ::testing::Test {
protected:
    test::TmuxServer server_;
    TmuxController tmux_;
    // Reads server_, so it must stay declared after it: members are initialized in the order of
    // declaration.
    std::string dir_ = server_.home().string();
};

TEST_F(ExactTargets, SessionNamesNeverMatchByPrefix) {
    server_.tmux({"new-session", "-d", "-s", "skiv-app2"});
    // A session that does not exist is an ok result holding false, so the value can be read
    // directly; an error here would mean that the query itself had failed.
    EXPECT_FALSE(*run_sync(tmux_.session_exists("skiv-app")));
    EXPECT_FALSE(*run_sync(tmux_.session_exists("skiv-ap")));
    EXPECT_TRUE(*run_sync(tmux_.session_exists("skiv-app2")));

    // A prefix match would have skipped the creation.
    ASSERT_TRUE(run_sync(tmux_.ensure_session("skiv-app")).ok());
    EXPECT_EQ(server_.tmux({"list-sessions", "-F", "#{session_name}"}), "skiv-app\nskiv-app2");

    auto win = run_sync(tmux_.create_window("skiv-app", "w", dir_));
    ASSERT_TRUE(win.ok()) << win.error().text();
    EXPECT_EQ(server_.tmux({"display-message", "-p", "-t", *win, "#{session_name}"}), "skiv-app");
    auto panes = run_sync(tmux_.list_panes("skiv-app"));
    ASSERT_TRUE(panes.ok());
    EXPECT_EQ(panes->size(), 2u);  // the default window and "w", nothing of skiv-app2
    // server_.tmux returns its text without the final line feed, so no line feed at all means one
    // line: skiv-app2 still has its single pane.
    EXPECT_EQ(server_.tmux({"list-panes", "-s", "-t", "=skiv-app2:", "-F", "#{pane_id}"}).find('\n'),
              std::string::npos);
    auto windows = run_sync(tmux_.window_ids("skiv-app"));
    ASSERT_TRUE(windows.ok());
    ASSERT_EQ(windows->size(), 2u);  // likewise
    // The new window is listed after the session's default one.
    EXPECT_EQ(windows->back(), *win);

    ASSERT_TRUE(run_sync(run_tmux({"kill-session", "-t", *session_target("skiv-app")})).ok());
    EXPECT_EQ(server_.tmux({"list-sessions", "-F", "#{session_name}"}), "skiv-app2");
    // With skiv-app gone, skiv-app2 is the only prefix match left. Both queries must fail rather
    // than return its panes and windows.
    EXPECT_FALSE(run_sync(tmux_.list_panes("skiv-app")).ok());
    EXPECT_FALSE(run_sync(tmux_.window_ids("skiv-app")).ok());
}

TEST_F(ExactTargets, SessionNameIsNotReadAsAWindowOfAnotherSession) {
    // "other" is the most recent session and holds a window named like the
    // session we address: a bare "=skiv-b" would land there.
    server_.tmux({"new-session", "-d", "-s", "skiv-b"});
    // Created second on purpose; the other order would not make "other" the most recent session.
    server_.tmux({"new-session", "-d", "-s", "other", "-n", "skiv-b"});
    auto win = run_sync(tmux_.create_window("skiv-b", "x", dir_));
    ASSERT_TRUE(win.ok()) << win.error().text();
    EXPECT_EQ(server_.tmux({"display-message", "-p", "-t", *win, "#{session_name}"}), "skiv-b");
    auto panes = run_sync(tmux_.list_panes("skiv-b"));
    ASSERT_TRUE(panes.ok());
    for (const auto& p : *panes) EXPECT_NE(p.window_name, "skiv-b") << "listed the window of \"other\"";
    // The default window and "x" have one pane each.
    EXPECT_EQ(panes->size(), 2u);
}

TEST_F(ExactTargets, WindowNamesMatchWholly) {
    ASSERT_TRUE(run_sync(tmux_.create_session_with_window("skiv-w", "feat", dir_)).ok());
    auto missing = run_sync(tmux_.window_id_by_name("skiv-w", "fe"));
    ASSERT_TRUE(missing.ok()) << missing.error().text();
    // The lookup has two levels: ok with no value means that the session has no such window, while
    // an unknown session, as in the last line of this test, is an error.
    EXPECT_FALSE(missing->has_value()) << "\"fe\" must not find \"feat\"";

    auto fe = run_sync(tmux_.create_window("skiv-w", "fe", dir_));
    // "." and ":" separate the parts of a tmux target, so this name is found only if it is
    // compared as a name and not placed in a target.
    auto dotted = run_sync(tmux_.create_window("skiv-w", "a.b:c", dir_));
    ASSERT_TRUE(fe.ok() && dotted.ok());
    auto found = run_sync(tmux_.window_id_by_name("skiv-w", "fe"));
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ(**found, *fe);
    auto found_dotted = run_sync(tmux_.window_id_by_name("skiv-w", "a.b:c"));
    ASSERT_TRUE(found_dotted.ok() && found_dotted->has_value());
    EXPECT_EQ(**found_dotted, *dotted);
    EXPECT_FALSE(run_sync(tmux_.window_id_by_name("nope", "fe")).ok());
}

TEST_F(ExactTargets, NamesTmuxWouldRewriteAreFoundUnderTheirSanitizedForm) {
    // Each of ".", ":" and "\" becomes "_". Both spellings therefore lead to the same session
    // below.
    ASSERT_TRUE(run_sync(tmux_.ensure_session("skiv-feat.x:y\\z")).ok());
    EXPECT_EQ(server_.tmux({"list-sessions", "-F", "#{session_name}"}), "skiv-feat_x_y_z");
    EXPECT_TRUE(*run_sync(tmux_.session_exists("skiv-feat.x:y\\z")));
    EXPECT_TRUE(*run_sync(tmux_.session_exists("skiv-feat_x_y_z")));
    // Already there: a second ensure must not try to create it again.
    EXPECT_TRUE(run_sync(tmux_.ensure_session("skiv-feat_x_y_z")).ok());
}

TEST_F(ExactTargets, EmptyTargetsNeverReachTmux) {
    // Gives an empty target something to hit: if one got through, tmux could fall back to this
    // window.
    auto win = run_sync(tmux_.create_session_with_window("skiv-e", "w", dir_));
    ASSERT_TRUE(win.ok());
    EXPECT_FALSE(run_sync(tmux_.kill_window("")).ok());
    EXPECT_FALSE(run_sync(tmux_.kill_pane("")).ok());
    EXPECT_FALSE(run_sync(tmux_.send_keys("", "x")).ok());
    // "=:" would be the current session.
    EXPECT_FALSE(*run_sync(tmux_.session_exists("")));
    EXPECT_FALSE(run_sync(tmux_.list_panes("")).ok());
    EXPECT_FALSE(run_sync(tmux_.create_window("", "w", dir_)).ok());
    // Exactly the first window is left, so nothing was killed and nothing was added.
    EXPECT_EQ(server_.tmux({"list-windows", "-t", "=skiv-e:", "-F", "#{window_id}"}), *win);
}

}  // namespace
}  // namespace skiv::tmux
