// The attention monitor against a private tmux server, its clock stepped
// by the test.

#include <thread>

#include "attention/monitor.hpp"
#include "desktop/terminal_fixture.hpp"
#include "support/async.hpp"

namespace skiv::test {
namespace {

using Json = nlohmann::json;
using desktop::attention::Clock;
using desktop::attention::Monitor;
using namespace std::chrono_literals;

// Fixture with a workspace of four saved sessions, each given a tmux window of the same name in
// the session skiv-att. The panes are real but time is not: a test waits for the text it needs in
// a pane, calls pass() with a time of its choosing and reads back the attention-changed events.
// The server, the recording app and the holders come from TerminalTest. The monitor keeps what it
// saw between passes, so the order and the times of the passes in a test matter.
class AttentionMonitor : public TerminalTest {
protected:
    AttentionMonitor() {
        root = dir.path() / "ws";
        WorkspaceState st = write_workspace(root, "skiv-att");
        auto saved = StateManager(root).update([&](WorkspaceState& s) -> Result<void> {
            for (const char* name : {"exited", "asking", "waiting", "paused"}) {
                Session session = Session::create(name, "feat/x", root, "@0");
                // Only the status differs from the exited session: both windows run a plain sh,
                // yet the tests expect no reason for the paused one.
                session.status = std::string(name) == "paused" ? SessionStatus(SessionStatus::Paused)
                                                               : SessionStatus(SessionStatus::Active);
                s.sessions.push_back(std::move(session));
            }
            return {};
        });
        EXPECT_TRUE(saved.ok());
        id = *holders->workspaces->lock_blocking()->add_workspace(root.string());

        server.tmux({"new-session", "-d", "-s", "skiv-att", "-n", "exited", "sh"});
        // exec puts sleep in the shell's place, so the pane is not left with a shell in it as the
        // exited window is. The doubled backslashes leave the escapes to the printf in the pane.
        window("asking", "printf 'Edit file?\\nDo you want to make this edit?\\n1. Yes\\n'; exec sleep 1000");
        window("waiting", "printf 'done.\\n\\342\\235\\257 '; exec sleep 1000");
        window("paused", "sh");
    }
    void window(const std::string& name, const std::string& command) {
        // The "=" makes tmux match the session name exactly, and the empty part after the colon
        // lets it pick the next free window index.
        server.tmux({"new-window", "-t", "=skiv-att:", "-n", name, command});
    }
    // The coroutine has ended when this returns, so its events can be read at once, without
    // polling.
    void pass(Clock::time_point now) { run_sync(monitor.pass(*holders->workspaces, now)); }
    std::vector<Json> attention_events() const {
        std::vector<Json> out;
        for (const auto& e : app.events())
            if (e.name == "attention-changed") out.push_back(e.payload);
        return out;
    }
    static std::map<std::string, std::string> reasons(const Json& event) {
        // Keyed by session name, so the order of the entries in the payload is not compared. at()
        // throws when a key is missing.
        std::map<std::string, std::string> out;
        for (const auto& e : event.at("events")) out[e.at("session_name")] = e.at("reason");
        return out;
    }

    TempDir dir{"skiv-attention"};
    std::filesystem::path root;
    std::string id;
    // Built before the constructor body has opened the workspace; the registry is handed over anew
    // at each pass.
    Monitor monitor{app.handle(), holders->attention};
};

TEST_F(AttentionMonitor, ExitedAskingIdleAndBackToBusy) {
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=waiting", "done."));
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=asking", "1. Yes"));
    const Clock::time_point t0 = Clock::now();
    pass(t0);
    auto events = attention_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("workspace_id"), id);
    // Both reasons arrive in a single event. The waiting session is at its prompt too, but its
    // idle time only starts counting at t0.
    EXPECT_EQ(reasons(events[0]), (std::map<std::string, std::string>{{"exited", "ProcessExited"},
                                                                       {"asking", "PermissionPrompt"}}));
    // Key order of the payload as the interface reads it.
    auto all = app.events();
    // Compared as text because a parsed Json sorts its keys and would put "events" before
    // "workspace_id".
    EXPECT_TRUE(all.back().text.starts_with("{\"workspace_id\":\"" + id + "\",\"events\":[{\"session_name\":"));

    pass(t0 + 2s);
    pass(t0 + 9999ms);  // not yet ten whole seconds
    EXPECT_EQ(attention_events().size(), 1u);
    // Idle time runs from the first pass that saw the prompt, so exactly ten seconds is enough.
    pass(t0 + 10s);
    ASSERT_EQ(attention_events().size(), 2u);
    EXPECT_EQ(reasons(attention_events()[1]), (std::map<std::string, std::string>{{"exited", "ProcessExited"},
                                                                                  {"asking", "PermissionPrompt"},
                                                                                  {"waiting", "IdleAtPrompt"}}));
    pass(t0 + 12s);  // the same result sends nothing
    EXPECT_EQ(attention_events().size(), 2u);

    // Busy again: its tracker goes and the remaining reasons are sent.
    server.tmux({"respawn-pane", "-k", "-t", "=skiv-att:=waiting", "printf 'working...\\n'; exec sleep 1000"});
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=waiting", "working"));
    pass(t0 + 14s);
    ASSERT_EQ(attention_events().size(), 3u);
    EXPECT_EQ(reasons(attention_events()[2]), (std::map<std::string, std::string>{{"exited", "ProcessExited"},
                                                                                  {"asking", "PermissionPrompt"}}));
    // Idle once more: the count starts again.
    server.tmux({"respawn-pane", "-k", "-t", "=skiv-att:=waiting", "printf '> '; exec sleep 1000"});
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=waiting", ">"));
    // The count starts at 16 s: nine seconds have passed at 25 s and ten at 26 s. Had the start at
    // t0 been kept, this pass would already send an event.
    pass(t0 + 16s);
    pass(t0 + 25s);
    EXPECT_EQ(attention_events().size(), 3u);
    pass(t0 + 26s);
    EXPECT_EQ(attention_events().size(), 4u);
}

TEST_F(AttentionMonitor, ReasonsGoneSendAnEmptyListAndAFailedListingChangesNothing) {
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=asking", "1. Yes"));
    const Clock::time_point t0 = Clock::now();
    pass(t0);
    ASSERT_EQ(attention_events().size(), 1u);
    // A tmux server exits with its last session by default. This one keeps it running, so the
    // listing fails for want of the session and not of the server.
    server.tmux({"new-session", "-d", "-s", "keep"});
    server.tmux({"kill-session", "-t", "=skiv-att:"});
    pass(t0 + 2s);  // the listing fails: no event, nothing forgotten
    EXPECT_EQ(attention_events().size(), 1u);

    // The listing works again but has no window named after a saved session, so the earlier
    // reasons are gone and that change is sent as an empty list.
    server.tmux({"new-session", "-d", "-s", "skiv-att", "-n", "other", "sleep 1000"});
    pass(t0 + 4s);
    ASSERT_EQ(attention_events().size(), 2u);
    EXPECT_EQ(attention_events()[1].at("events"), Json::array());
}

TEST_F(AttentionMonitor, NoOpenWorkspaceOrNothingToReportSendsNothing) {
    // Removed before the first pass, while the panes would still give reasons. The lock is
    // released at the end of this statement, before the pass uses the registry.
    holders->workspaces->lock_blocking()->remove_workspace(id);
    pass(Clock::now());
    EXPECT_TRUE(attention_events().empty());
    EXPECT_EQ(run_call("get_attention").value, Json::array());
}

// The first pass reports at once, long before a page that is still loading
// listens, and nothing changes afterwards: the page asks for the reports.
TEST_F(AttentionMonitor, APageThatListensLateIsGivenTheLastReports) {
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=asking", "1. Yes"));
    // Before any pass the answer is an empty array, not null or an error.
    EXPECT_EQ(run_call("get_attention").value, Json::array());
    const Clock::time_point t0 = Clock::now();
    pass(t0);
    pass(t0 + 2s);
    ASSERT_EQ(attention_events().size(), 1u);
    // The answer holds the same object as the event payload, and the second pass, which sent
    // nothing, has not cleared it.
    EXPECT_EQ(run_call("get_attention").value, Json::array({attention_events()[0]}));

    // A change since is what it answers from then on.
    server.tmux({"respawn-pane", "-k", "-t", "=skiv-att:=asking", "printf 'working...\\n'; exec sleep 1000"});
    ASSERT_TRUE(wait_for_pane_text("=skiv-att:=asking", "working"));
    pass(t0 + 4s);
    ASSERT_EQ(attention_events().size(), 2u);
    const Json last = run_call("get_attention").value;
    // Still one element: the newer report of a workspace takes the place of the older one.
    EXPECT_EQ(last, Json::array({attention_events()[1]}));
    EXPECT_EQ(reasons(last[0]), (std::map<std::string, std::string>{{"exited", "ProcessExited"}}));
}

}  // namespace
}  // namespace skiv::test
