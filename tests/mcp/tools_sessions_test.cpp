// Session tools through the binary: list_sessions, get_session_detail,
// get_workspace_status and kill_session (the last against a private tmux
// server and a real git worktree).

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mcp/tools_state_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/tmux_server.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;

// Tests here build a WorkspaceState, write it with save(), send tool calls to the server and
// compare whole reply texts, so key order, spacing and null fields are all pinned. sample()
// supplies the shared state, and its oddities are chosen so that counting, lookup and removal by
// the wrong field would give a different reply. The kill tests derive from this class, add a
// private tmux server, and also compare the saved state afterwards with an edited copy of what
// they saved.
class SessionToolsTest : public ToolsFixture {
protected:
    // main (Active, main), feat (Failed, with metadata and two agents), and
    // two sessions named "dup"; one agent of main is listed in feat's own
    // agent ids, one agent belongs to no session.
    WorkspaceState sample() const {
        // The order in which sessions and agents are stored at the end matters: replies follow it,
        // and the kill tests pick records by position, such as sessions[1] for feat and agents[2]
        // for a3.
        WorkspaceState st = base_state();
        Session main = session(1, "main", SessionStatus::Active);
        main.is_main = true;
        main.branch = "main";
        main.worktree_path = workspace();
        Session feat = session(2, "feat", SessionStatus::failed("boom"), 1);
        // Half a second in nanoseconds, so the replies must show a fraction, "12:00:01.500", while
        // whole seconds such as dup's "12:00:03" show none.
        feat.created_at = at(1, 500000000);
        feat.updated_at = at(2);
        feat.claude_session_id = "c-1";
        feat.template_name = "reviewer";
        feat.metadata.description = "d \"q\"";
        feat.metadata.parent_session = main.id;
        feat.metadata.pr_number = 42;
        feat.metadata.turns = 7;
        // A decoy: 0x13 is a3, whose parent is main. The expected counts are 1 for main and 2 for
        // feat, which holds only if agents are matched by their parent_session and not by this
        // list.
        feat.agents = {fixed_id(0x13)};
        // Two sessions share a name but differ in id, status and time, so a lookup by name shows
        // which one it took: id 3 and Paused means the first.
        Session dup1 = session(3, "dup", SessionStatus::Paused, 3);
        Session dup2 = session(4, "dup", SessionStatus::Archived, 4);

        Agent a1 = agent(0x11, feat, "a1", AgentMode::Interactive, AgentStatus::Running, 5);
        Agent a2 = agent(0x12, feat, "a2", AgentMode::Headless, AgentStatus::Completed, 6);
        a2.completed_at = at(7);
        // The result is filled in although get_session_detail's expected reply has no field for
        // it; of a2's ending only completed_at and the status appear there.
        a2.result = AgentResult{true, "done", 1234, "sid", "raw"};
        Agent a3 = agent(0x13, main, "sh", AgentMode::Shell, AgentStatus::Queued, 8);
        Agent orphan = agent(0x14, dup1, "orphan", AgentMode::Headless, AgentStatus::Running, 9);
        // Replaces the parent set from dup1 with an id that no session has. The agent then counts
        // in the workspace totals but in no session's agent_count, and killing dup must leave it
        // in place.
        orphan.parent_session = fixed_id(0x99);

        st.sessions = {main, feat, dup1, dup2};
        st.agents = {a1, a2, a3, orphan};
        return st;
    }

    // Spliced into the raw string literals, since the workspace path is known only at run time.
    std::string ws() const { return workspace().string(); }
};

// The two "dup" entries must both be listed, as nothing is merged by name.
TEST_F(SessionToolsTest, ListSessionsRepliesEverySessionInStateOrder) {
    save(sample());
    const std::string expected = R"([
  {
    "agent_count": 1,
    "branch": "main",
    "created_at": "2024-03-01T12:00:00+00:00",
    "is_main": true,
    "name": "main",
    "status": "Active",
    "worktree_path": ")" + ws() + R"("
  },
  {
    "agent_count": 2,
    "branch": "feat/feat",
    "created_at": "2024-03-01T12:00:01.500+00:00",
    "is_main": false,
    "name": "feat",
    "status": "Failed: boom",
    "worktree_path": ")" + ws() + R"(/wt/feat"
  },
  {
    "agent_count": 0,
    "branch": "feat/dup",
    "created_at": "2024-03-01T12:00:03+00:00",
    "is_main": false,
    "name": "dup",
    "status": "Paused",
    "worktree_path": ")" + ws() + R"(/wt/dup"
  },
  {
    "agent_count": 0,
    "branch": "feat/dup",
    "created_at": "2024-03-01T12:00:04+00:00",
    "is_main": false,
    "name": "dup",
    "status": "Archived",
    "worktree_path": ")" + ws() + R"(/wt/dup"
  }
])";
    // Arguments are not looked at.
    expect_replies({{"list_sessions", "{}", ok_reply(expected)}, {"list_sessions", R"("x")", ok_reply(expected)}});
}

TEST_F(SessionToolsTest, ListSessionsTextsRenderAsThePrettyDumpDoes) {
    // Quotes, backslashes, control characters, DEL, non-ASCII and an empty
    // branch: the reply is byte for byte what nlohmann's pretty dump of the
    // same values gives.
    WorkspaceState st = base_state();
    Session odd = session(1, "q\"b\\s\n\t\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80", SessionStatus::failed("x\r\"y\""));
    odd.branch = "";
    odd.worktree_path = "/w/\xC3\xA9 \"q\"\\";
    // A fraction of 7 nanoseconds; the expected text takes it from to_rfc3339_offset, so this test
    // compares the JSON rendering and does not fix the number of digits.
    odd.created_at = at(1, 7);
    Session plain = session(2, "plain", SessionStatus::Completed);
    plain.is_main = true;
    st.sessions = {odd, plain};
    st.agents = {agent(0x11, plain, "a", AgentMode::Headless, AgentStatus::Running),
                 agent(0x12, plain, "b", AgentMode::Headless, AgentStatus::Running)};
    save(st);

    // nlohmann's default object keeps its keys sorted, which gives the same alphabetical order as
    // the literal replies in the other tests.
    nlohmann::json list = nlohmann::json::array();
    for (const Session& s : st.sessions)
        list.push_back({{"agent_count", s.is_main ? 2 : 0},
                        {"branch", s.branch},
                        {"created_at", s.created_at.to_rfc3339_offset()},
                        {"is_main", s.is_main},
                        {"name", s.name},
                        {"status", to_text(s.status)},
                        {"worktree_path", s.worktree_path.native()}});
    // Indent 2, with ensure_ascii off so that UTF-8 text stays as raw bytes. The replace handler
    // would substitute invalid UTF-8 instead of throwing.
    const std::string expected = list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Checks the expectation itself: 0x01 and 0x1f must be escaped while DEL stays a raw byte.
    // Without this, the test would merely follow whatever the dump did with them.
    EXPECT_NE(expected.find("\\u0001\\u001f\x7f"), std::string::npos) << expected;
    expect_replies({{"list_sessions", "{}", ok_reply(expected)}});
}

// Names match exactly, so a different case or a leading space is "not found". For "dup" the reply
// must be the session stored first, id 3.
TEST_F(SessionToolsTest, GetSessionDetailRepliesTheFirstMatch) {
    save(sample());
    const std::string feat = R"({
  "agents": [
    {
      "completed_at": null,
      "created_at": "2024-03-01T12:00:05+00:00",
      "id": "00000000-0000-4000-8000-000000000011",
      "mode": "interactive",
      "name": "a1",
      "prompt": "do the thing",
      "status": "Running"
    },
    {
      "completed_at": "2024-03-01T12:00:07+00:00",
      "created_at": "2024-03-01T12:00:06+00:00",
      "id": "00000000-0000-4000-8000-000000000012",
      "mode": "headless",
      "name": "a2",
      "prompt": "do the thing",
      "status": "Completed"
    }
  ],
  "branch": "feat/feat",
  "claude_session_id": "c-1",
  "created_at": "2024-03-01T12:00:01.500+00:00",
  "id": "00000000-0000-4000-8000-000000000002",
  "is_main": false,
  "metadata": {
    "description": "d \"q\"",
    "parent_session": "00000000-0000-4000-8000-000000000001",
    "pr_number": 42,
    "turns": 7
  },
  "name": "feat",
  "status": "Failed: boom",
  "system_prompt_override": null,
  "template": "reviewer",
  "tmux_window": "@2",
  "updated_at": "2024-03-01T12:00:02+00:00",
  "worktree_path": ")" + ws() + R"(/wt/feat"
})";
    // Unset optional fields are written as null, inside metadata too, and are not left out; an
    // empty agent list is still an array.
    const std::string dup = R"({
  "agents": [],
  "branch": "feat/dup",
  "claude_session_id": null,
  "created_at": "2024-03-01T12:00:03+00:00",
  "id": "00000000-0000-4000-8000-000000000003",
  "is_main": false,
  "metadata": {
    "description": null,
    "parent_session": null,
    "pr_number": null,
    "turns": null
  },
  "name": "dup",
  "status": "Paused",
  "system_prompt_override": null,
  "template": null,
  "tmux_window": "@3",
  "updated_at": "2024-03-01T12:00:03+00:00",
  "worktree_path": ")" + ws() + R"(/wt/dup"
})";
    // One reply serves an absent name, a name that is not a string, and arguments that are not an
    // object at all.
    const Reply missing = error_reply("Missing required parameter: \"name\"");
    expect_replies({
        {"get_session_detail", R"({"name":"feat"})", ok_reply(feat)},
        {"get_session_detail", R"({"name":"dup","extra":1})", ok_reply(dup)},
        {"get_session_detail", "{}", missing},
        {"get_session_detail", R"({"name":5})", missing},
        {"get_session_detail", R"({"name":null})", missing},
        {"get_session_detail", R"(["feat"])", missing},
        {"get_session_detail", R"("feat")", missing},
        {"get_session_detail", R"({"name":"nope"})", error_reply("Session not found: \"nope\"")},
        {"get_session_detail", R"({"name":"Feat"})", error_reply("Session not found: \"Feat\"")},
        {"get_session_detail", R"({"name":" feat"})", error_reply("Session not found: \" feat\"")},
    });
}

// Running agents are a1 and the orphan, 2 of 4; a2 is Completed and a3 is Queued. The per-session
// counts add up to 1 + 2 + 0 + 0 = 3, one short of the total, because the orphan has no session.
TEST_F(SessionToolsTest, WorkspaceStatusCountsRunningAgentsOnly) {
    save(sample());
    const std::string expected = R"({
  "agents": {
    "running": 2,
    "total": 4
  },
  "sessions": [
    {
      "agent_count": 1,
      "branch": "main",
      "created_at": "2024-03-01T12:00:00+00:00",
      "name": "main",
      "status": "Active"
    },
    {
      "agent_count": 2,
      "branch": "feat/feat",
      "created_at": "2024-03-01T12:00:01.500+00:00",
      "name": "feat",
      "status": "Failed: boom"
    },
    {
      "agent_count": 0,
      "branch": "feat/dup",
      "created_at": "2024-03-01T12:00:03+00:00",
      "name": "dup",
      "status": "Paused"
    },
    {
      "agent_count": 0,
      "branch": "feat/dup",
      "created_at": "2024-03-01T12:00:04+00:00",
      "name": "dup",
      "status": "Archived"
    }
  ],
  "tmux_session_name": "skiv-w",
  "workspace_name": "w"
})";
    expect_replies({{"get_workspace_status", "null", ok_reply(expected)}});
}

// Empty lists are printed as "[]" on one line, even within the indented output.
TEST_F(SessionToolsTest, EmptyState) {
    save(base_state());
    expect_replies({
        {"list_sessions", "{}", ok_reply("[]")},
        {"get_workspace_status", "{}", ok_reply(R"({
  "agents": {
    "running": 0,
    "total": 0
  },
  "sessions": [],
  "tmux_session_name": "skiv-w",
  "workspace_name": "w"
})")},
    });
}

TEST_F(SessionToolsTest, StateFailuresAreInternalErrors) {
    // With the state file gone, a call that needs the state must report the uninitialized
    // workspace, but a missing name is still reported first.
    fs::remove(workspace() / ".skiv" / "workspace.json");
    const Reply missing = error_reply("Internal error: Skiv not initialized. Run `skiv init` first.");
    expect_replies({
        {"list_sessions", "{}", missing},
        {"get_workspace_status", "{}", missing},
        {"get_session_detail", R"({"name":"x"})", missing},
        // Arguments are read before anything is loaded.
        {"get_session_detail", "{}", error_reply("Missing required parameter: \"name\"")},
    });
    // The temporary stream is closed at the end of this statement, so the truncated JSON is on
    // disk before the next call reads it.
    std::ofstream(workspace() / ".skiv" / "workspace.json") << "{";
    Reply broken = call("list_sessions");
    EXPECT_TRUE(broken.is_error);
    // Only the prefix is compared; the rest of the message is left open.
    EXPECT_EQ(broken.text.rfind("Internal error: State error: ", 0), 0u) << broken.text;
}

// kill_session runs tmux even for sessions without panes (their window), so
// every kill goes against a private tmux server.
class KillSessionTest : public SessionToolsTest {
protected:
    // Gives the binary the same HOME as the private tmux server. It reads tmux_, a member of this
    // class, so it can run only once the fixture is fully constructed.
    SpawnSpec server_spec() override {
        SpawnSpec s = spec(serve_args());
        s.env["HOME"] = tmux_.home().string();
        return s;
    }

    std::string tmux(std::vector<std::string> args) { return tmux_.tmux(std::move(args)); }
    // The "=" makes tmux match the session name exactly instead of by prefix, and the colon marks
    // it as a session target. Names come one per line, so a single window compares equal to its
    // bare name.
    std::string windows() { return tmux({"list-windows", "-t", "=skiv-w:", "-F", "#{window_name}"}); }

    TmuxServer tmux_;
};

// Covers the order of the checks: main is refused as the main session with or without force,
// although it is Active too. Only true and the exact text "true" count as force, so "True", 1 and
// "yes" are refused like no force.
TEST_F(KillSessionTest, RefusalsChangeNothing) {
    WorkspaceState st = sample();
    Session active = session(5, "act", SessionStatus::Active, 10);
    // A session still being created is refused with the same message as an active one.
    Session creating = session(6, "new", SessionStatus::Creating, 11);
    st.sessions.push_back(active);
    st.sessions.push_back(creating);
    st.agents.push_back(agent(0x15, active, "busy", AgentMode::Headless, AgentStatus::Running));
    save(st);
    // The window carries the name of the session being refused, so a kill that touched tmux before
    // refusing would show in the window list below.
    tmux({"new-session", "-d", "-s", "skiv-w", "-n", "act", "-x", "80", "-y", "24"});
    const std::string before = state_text();

    const Reply active_refused = error_reply("Session is active. Use force: true to kill an active session.");
    const Reply main_refused = error_reply("Cannot kill the main session");
    expect_replies({
        {"kill_session", "{}", error_reply("Missing required parameter: \"name\"")},
        {"kill_session", R"({"name":["act"],"force":true})", error_reply("Missing required parameter: \"name\"")},
        {"kill_session", R"({"name":"nope","force":true})", error_reply("Session not found: \"nope\"")},
        {"kill_session", R"({"name":"main"})", main_refused},
        {"kill_session", R"({"name":"main","force":true})", main_refused},
        {"kill_session", R"({"name":"act"})", active_refused},
        {"kill_session", R"({"name":"act","force":"True"})", active_refused},
        {"kill_session", R"({"name":"act","force":1})", active_refused},
        {"kill_session", R"({"name":"act","force":"yes"})", active_refused},
        {"kill_session", R"({"name":"new","force":false})", active_refused},
    });
    // Compares the raw text, so even rewriting the file with equal content in another layout would
    // fail.
    EXPECT_EQ(state_text(), before);
    EXPECT_EQ(windows(), "act");
}

TEST_F(KillSessionTest, LenientForceAndBranchFlags) {
    // "true" as a string counts for both flags; sessions that are not active
    // need no force at all.
    WorkspaceState st = sample();
    // Active, so it goes only because the text "true" is taken as force; the reply's delete_branch
    // shows how the second flag was read, and "True" yields false.
    Session active = session(5, "act", SessionStatus::Active, 10);
    Session done = session(6, "done", SessionStatus::Completed, 11);
    st.sessions.push_back(active);
    st.sessions.push_back(done);
    // Belongs to "done" and must vanish along with it, since the final state has only the agents
    // of sample().
    Agent headless = agent(0x16, done, "h", AgentMode::Headless, AgentStatus::Completed);
    st.agents.push_back(headless);
    save(st);
    // Neither killed session has a window here, so the kills meet a live tmux server with nothing
    // of theirs in it and must leave "keep" alone.
    tmux({"new-session", "-d", "-s", "skiv-w", "-n", "keep", "-x", "80", "-y", "24"});

    expect_replies({
        {"kill_session", R"({"name":"act","force":"true","delete_branch":"true"})", ok_reply(R"({
  "delete_branch": true,
  "name": "act",
  "status": "killed"
})")},
        {"kill_session", R"({"name":"done","delete_branch":"True"})", ok_reply(R"({
  "delete_branch": false,
  "name": "done",
  "status": "killed"
})")},
        {"kill_session", R"({"name":"dup"})", ok_reply(R"({
  "delete_branch": false,
  "name": "dup",
  "status": "killed"
})")},
    });
    // The first "dup" went; everything else is as it was, in order.
    WorkspaceState expected = sample();
    // Index 2 is dup1, after main and feat. "act" and "done" were added on top of sample(), so
    // leaving them out of the expected state checks that they are gone.
    expected.sessions.erase(expected.sessions.begin() + 2);
    EXPECT_EQ(load(), expected);
    EXPECT_EQ(windows(), "keep");
}

TEST_F(KillSessionTest, TearsDownPanesWindowsProcessesWorktreeAndRecords) {
    // The workspace is a git repository; the session has a real worktree on
    // its own branch outside the workspace.
    git_ok(workspace(), {"init", "-q", "-b", "main"});
    // The new branch and its worktree need a commit to start from; an empty one is enough.
    git_ok(workspace(), {"commit", "-q", "--allow-empty", "-m", "init"});
    const fs::path worktree = scratch() / "wt-feat";
    git_ok(workspace(), {"worktree", "add", "-q", "-b", "feat/feat", worktree.string()});

    tmux({"new-session", "-d", "-s", "skiv-w", "-n", "main", "-x", "120", "-y", "40"});
    // -P with -F prints the new window's id, which is stored in the session record below so that
    // the kill has a real target.
    const std::string window = tmux({"new-window", "-d", "-t", "=skiv-w:", "-n", "feat", "-P", "-F", "#{window_id}"});
    const std::string agent_pane = tmux({"split-window", "-d", "-t", window, "-P", "-F", "#{pane_id}"});
    // A separate window for the shell agent, known to the records only through its pane. Killing
    // feat's own window would not remove it, so it tests that agents' panes are closed too; tmux
    // drops a window when its last pane goes.
    const std::string shell_window =
        tmux({"new-window", "-d", "-t", "=skiv-w:", "-n", "feat~sh", "-P", "-F", "#{window_id}"});
    const std::string shell_pane = tmux({"display-message", "-p", "-t", shell_window, "#{pane_id}"});
    const std::string other_pane = tmux({"split-window", "-d", "-t", "=skiv-w:main", "-P", "-F", "#{pane_id}"});

    // a2's recorded process is its run; a1's and the shell agent's are
    // unrelated processes (a stale id reused), one leading its own group, one
    // in the server's group.
    const pid_t sleeper = start_sleeper(agent_marker(fixed_id_text(0x12)));
    const pid_t stranger = start_sleeper();
    const pid_t neighbour = start_sleeper(std::nullopt, /*own_group=*/false);
    // Stops before any pid that is not positive is used: kill() treats 0 and -1 as groups of
    // processes, and the casts below would turn -1 into 4294967295.
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(stranger, 0);
    ASSERT_GT(neighbour, 0);

    WorkspaceState st = sample();
    // A reference into the vector, valid because only st.agents grows from here on; adding to
    // st.sessions could leave it dangling.
    Session& feat = st.sessions[1];
    feat.tmux_window = window;
    feat.worktree_path = worktree;
    // sample() has feat as Failed, which needs no force; Active makes the forced path the one
    // under test.
    feat.status = SessionStatus::Active;
    st.agents[0].tmux_pane = agent_pane;
    st.agents[0].pid = static_cast<std::uint32_t>(stranger);
    st.agents[1].pid = static_cast<std::uint32_t>(sleeper);
    Agent shell = agent(0x15, feat, "sh", AgentMode::Shell, AgentStatus::Running);
    shell.tmux_pane = shell_pane;
    shell.pid = static_cast<std::uint32_t>(neighbour);
    st.agents.push_back(shell);
    // An agent of main with a pane of its own survives.
    st.agents[2].tmux_pane = other_pane;
    save(st);

    expect_replies({{"kill_session", R"({"name":"feat","force":true,"delete_branch":true})", ok_reply(R"({
  "delete_branch": true,
  "name": "feat",
  "status": "killed"
})")}});

    // Both "feat" and "feat~sh" must be gone, while main keeps its window and the extra pane
    // recorded for a3.
    EXPECT_EQ(windows(), "main");
    EXPECT_NE(tmux({"list-panes", "-t", "=skiv-w:main", "-F", "#{pane_id}"}).find(other_pane), std::string::npos);
    EXPECT_EQ(ended_by(sleeper), SIGTERM);
    // The two unrelated processes must live until the SIGKILL sent here; had the tool signalled
    // them, they would have ended by SIGTERM like the sleeper.
    EXPECT_EQ(kill_sleeper(stranger), SIGKILL) << "an unrelated process got a signal";
    EXPECT_EQ(kill_sleeper(neighbour), SIGKILL) << "an unrelated process got a signal";
    EXPECT_FALSE(fs::exists(worktree));
    // With --verify -q, git exits with 1 for a ref that does not exist. Asking for exactly 1 keeps
    // other failures, such as 128 outside a repository, from passing as a deleted branch.
    EXPECT_EQ(git_run(workspace(), {"rev-parse", "--verify", "-q", "refs/heads/feat/feat"}).code, 1);

    WorkspaceState expected = st;
    expected.sessions.erase(expected.sessions.begin() + 1);
    // a3 and the orphan stay; a1, a2 and the added shell agent go with feat. a3 survives although
    // feat.agents lists it, so removal too must go by parent_session.
    expected.agents = {st.agents[2], st.agents[3]};
    EXPECT_EQ(load(), expected);
}

TEST_F(KillSessionTest, MissingWorktreeAndTmuxServerAreNoObstacle) {
    // No tmux server runs and the worktree directory was deleted by hand: the
    // records still go and the reply is the usual one.
    WorkspaceState st = sample();
    // This path is never created, which stands for a directory removed by hand.
    st.sessions[1].worktree_path = scratch() / "gone";
    // A pane id that cannot be found, as no tmux session is started in this test.
    st.agents[0].tmux_pane = "%999";
    st.agents[0].pid = 0;  // never signalled: not a real other process
    save(st);
    expect_replies({{"kill_session", R"({"name":"feat","force":true})", ok_reply(R"({
  "delete_branch": false,
  "name": "feat",
  "status": "killed"
})")}});
    WorkspaceState expected = st;
    expected.sessions.erase(expected.sessions.begin() + 1);
    // The same two agents remain as after a full teardown: cleanup that finds nothing to remove
    // must not keep the records from going.
    expected.agents = {st.agents[2], st.agents[3]};
    EXPECT_EQ(load(), expected);
}

}  // namespace
}  // namespace skiv::test
