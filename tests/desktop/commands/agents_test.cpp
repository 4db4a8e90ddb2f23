// Sessions and agents through the desktop commands, with real tmux, real git
// and the stand-in agent program: create_session, kill_session, spawn_agent
// (and its agent-progress events), open_shell, kill_agent, resume_agent.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "commands/agent_progress.hpp"
#include "commands/agents.hpp"
#include "commands/kill/kill_session.hpp"
#include "desktop/desktop_fixture.hpp"
#include "infra/process/process.hpp"
#include "infra/tmux/resolve.hpp"
#include "support/async.hpp"
#include "support/git_repo.hpp"
#include "support/poll.hpp"
#include "support/tmux_server.hpp"
#include "support/workspace.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Json = nlohmann::json;
using test::eventually;

// Becomes the workspace's session_command, so the agents run this program and not a claude
// installed on the machine.
fs::path fake_agent() { return fs::path(SKIV_TEST_BIN_DIR) / "claude"; }

// Fixture that opens one workspace on a real tmux server and a real git repository and drives it
// through call(), as the interface would. A test then looks at the result from four sides: the
// saved state through state() and agent(), the events recorded by app_, the starts logged by the
// fake through starts(), and tmux itself. Runs and their forwarders outlive the call that started
// them, so what they write later is awaited with eventually().
class AgentCommands : public ::testing::Test {
protected:
    AgentCommands() {
        // The fake's log reaches every pane through the server's environment:
        // set before the first tmux command starts the server.
        env_.set("FAKE_CLAUDE_LOG", log_.string());
        // A scenario left in the environment of whoever runs the tests would change what the fake
        // does.
        env_.unset("FAKE_CLAUDE_SCENARIO");
        // Keeps what is stored under the data home inside the scratch directory and out of the
        // user's own.
        env_.set("XDG_DATA_HOME", (scratch_.path() / "data").string());
        WorkspaceConfig config;
        config.session_command = fake_agent().string();
        ws_.write_workspace_config(config);
        holders_ = make_holders(app_.handle());
        test::CallAnswer opened = call("open_workspace_tab", Json{{"path", ws_.root().string()}});
        EXPECT_TRUE(opened.ok) << opened;
        id_ = opened.value.get<std::string>();
    }
    // Runs before any member is destroyed, so coroutines still on the pool end while holders_ and
    // app_ exist.
    ~AgentCommands() override { pool_.join(); }

    // A call answered while whatever it started goes on running.
    test::CallAnswer call(const std::string& name, Json args) {
        // The handler refers to this local; get() below keeps the frame waiting until an answer or
        // an exception is stored.
        std::promise<Answer> answer;
        asio::co_spawn(pool_, call_command(holders_, name, std::move(args)), [&](std::exception_ptr e, Answer a) {
            // get() rethrows this in the test's thread, so a command that throws ends the test
            // instead of leaving it waiting.
            if (e)
                answer.set_exception(e);
            else
                answer.set_value(std::move(a));
        });
        Answer a = answer.get_future().get();
        // The value is parsed for refusals too, so it has to be valid JSON even then. The raw text
        // is kept beside it for tests that compare the exact answer.
        return test::CallAnswer{a.ok, Json::parse(a.value), a.error, a.value};
    }
    Json with_id(Json args) {
        args["workspaceId"] = id_;
        return args;
    }
    WorkspaceState state() const { return ws_.state(); }
    std::optional<Agent> agent(const std::string& id) const {
        // An id that does not parse and an id without a record both give nullopt. The record is
        // returned as a copy because the pointer reaches into the local state.
        auto uuid = Uuid::parse_hyphenated(id);
        const WorkspaceState st = state();
        const Agent* a = uuid ? st.find_agent_by_id(*uuid) : nullptr;
        return a ? std::optional<Agent>(*a) : std::nullopt;
    }
    std::vector<test::RecordingApp::Event> events(const std::string& name) const {
        std::vector<test::RecordingApp::Event> out;
        for (auto& e : app_.events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Each start of the fake: its arguments after the program.
    std::vector<std::vector<std::string>> starts() const {
        std::vector<std::vector<std::string>> out;
        // Before the first start there may be no log file; the stream then fails to open and the
        // result is empty.
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            Json r = Json::parse(line);
            // Lines without argv do not count as starts, so the indexes used by the tests number
            // the starts alone.
            if (!r.contains("argv")) continue;
            auto argv = r["argv"].get<std::vector<std::string>>();
            // Drops the program itself: a logged {"claude", "-p"} becomes {"-p"}.
            out.emplace_back(argv.begin() + 1, argv.end());
        }
        return out;
    }
    std::string create(const std::string& name) {
        // Leaves out the branch, so the session gets the default one, feat/ plus its name.
        test::CallAnswer a = call("create_session", with_id({{"name", name}}));
        EXPECT_TRUE(a.ok) << a;
        return name;
    }
    // A headless agent whose run has ended.
    std::string spawn_finished(const std::string& session) {
        test::CallAnswer a =
            call("spawn_agent", with_id({{"prompt", "task"}, {"sessionName", session}, {"interactive", false}}));
        EXPECT_TRUE(a.ok) << a;
        std::string id = a.value.get<std::string>();
        // The call answers before the run is over. The record is tested first because the lookup
        // may find nothing.
        EXPECT_TRUE(eventually([&] {
            auto ag = agent(id);
            return ag && ag->status.kind == AgentStatus::Completed;
        }));
        return id;
    }
    static std::optional<std::string> tmux_try(std::vector<std::string> args) {
        proc::Command cmd;
        cmd.program = "tmux";
        cmd.args = std::move(args);
        auto r = test::run_sync(proc::run(std::move(cmd)));
        // A tmux command that fails is an answer here, not a test failure: callers also ask about
        // windows and panes that should be gone.
        if (!r || !r->status.success()) return std::nullopt;
        std::string out = r->out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::vector<std::string> window_names() const {
        auto out = tmux_try({"list-windows", "-t", "=" + ws_.tmux_session() + ":", "-F", "#{window_name}"});
        std::vector<std::string> names;
        if (!out) return names;
        std::string s = *out;
        // Splits at newlines. For "a\nb" the first turn takes "a" and moves to 2; the second finds
        // no newline, takes the rest, "b", and stops. Empty output gives one empty name.
        for (std::size_t at = 0; at <= s.size();) {
            auto nl = s.find('\n', at);
            names.push_back(s.substr(at, nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return names;
    }
    static bool pane_exists(const std::string& pane) {
        // Success alone does not prove that the pane exists; tmux has to answer with the very id
        // that was asked for.
        auto out = tmux_try({"display-message", "-p", "-t", pane, "#{pane_id}"});
        return out && *out == pane;
    }

    test::TmuxServer server_;
    // The order of these members matters: log_ needs scratch_, and ws_ needs both the sandbox and
    // the server's home.
    test::TempDir scratch_{"skiv-agents"};
    fs::path log_ = scratch_.path() / "agent.log";
    test::ScopedEnv env_;
    test::GitSandbox sandbox_;
    test::TestWorkspace ws_ = test::TestWorkspace::single(sandbox_, "app", server_.home());
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
    std::string id_;
    // Declared last, so its threads are gone before the members that their work uses are
    // destroyed.
    asio::thread_pool pool_{4};
};

TEST_F(AgentCommands, CreateSessionRunsTheEngineAndAnnounces) {
    test::CallAnswer a = call(
        "create_session",
        with_id({{"name", "feature"}, {"branch", nullptr}, {"template", "reviewer"}, {"systemPrompt", "be brief"}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.text, "null");
    const Session* s = nullptr;
    // Kept in a named variable because s points into it; a temporary state would be gone after the
    // lookup.
    WorkspaceState st = state();
    s = st.find_session_by_name("feature");
    ASSERT_TRUE(s);
    // The null branch counts as none given, so the name is derived from the session: "feature"
    // gives feat/feature.
    EXPECT_EQ(s->branch, "feat/feature");
    EXPECT_EQ(s->template_name, "reviewer");
    EXPECT_EQ(s->system_prompt_override, "be brief");
    auto sent = events("workspace-state-changed");
    // Counted from the start of the test, so opening the workspace in the fixture has sent no
    // event of this kind.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["workspace_id"], id_);
    EXPECT_EQ(sent[0].payload["state"]["sessions"][0]["name"], "feature");
    // Interactive: the agent program was started without -p.
    ASSERT_TRUE(eventually([&] { return !starts().empty(); }));
    // A copy, since starts() returns a temporary and looping over an element of it directly would
    // leave a dangling reference.
    const auto first_start = starts()[0];
    for (const auto& arg : first_start) EXPECT_NE(arg, "-p");

    a = call("create_session", with_id({{"name", "other"}, {"branch", "topic/x"}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(state().find_session_by_name("other")->branch, "topic/x");

    // A name in use: the engine's refusal, and no event.
    const std::size_t before = app_.events().size();
    a = call("create_session", with_id({{"name", "feature"}}));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("already exists"), std::string::npos) << a.error;
    EXPECT_EQ(app_.events().size(), before);

    a = call("create_session", Json{{"workspaceId", "nope"}, {"name", "x"}});
    EXPECT_EQ(a.error, "Unknown workspace: nope");
}

TEST_F(AgentCommands, KillSessionForceAndBranches) {
    create("keep");
    create("drop");
    // Without force an active session stays, and the state is still announced.
    std::size_t before = events("workspace-state-changed").size();
    // Keeping an active session is not an error: the call answers ok, and only the state shows
    // that nothing was removed.
    test::CallAnswer a = call("kill_session", with_id({{"name", "keep"}, {"force", false}, {"deleteBranch", false}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_TRUE(state().find_session_by_name("keep"));
    EXPECT_EQ(events("workspace-state-changed").size(), before + 1);

    a = call("kill_session", with_id({{"name", "keep"}, {"force", true}, {"deleteBranch", false}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_FALSE(state().find_session_by_name("keep"));
    // rev-parse --verify exits with 0 only if the ref exists, so its exit code tells whether the
    // branch outlived its session.
    EXPECT_EQ(test::git_run(ws_.root(), {"rev-parse", "--verify", "refs/heads/feat/keep"}).code, 0);

    a = call("kill_session", with_id({{"name", "drop"}, {"force", true}, {"deleteBranch", true}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_FALSE(state().find_session_by_name("drop"));
    EXPECT_NE(test::git_run(ws_.root(), {"rev-parse", "--verify", "refs/heads/feat/drop"}).code, 0);
    auto last = events("workspace-state-changed").back();
    EXPECT_EQ(last.payload["state"]["sessions"], Json::array());

    a = call("kill_session", with_id({{"name", "ghost"}, {"force", true}, {"deleteBranch", false}}));
    EXPECT_EQ(a.error, "Session not found: ghost");
    // The main session is written straight into the saved state, because the fixture's workspace
    // has none to try this on.
    WorkspaceState st = state();
    Session main_session = Session::create("main", "main", ws_.root(), "@0");
    main_session.is_main = true;
    st.sessions.push_back(main_session);
    ws_.save(st);
    a = call("kill_session", with_id({{"name", "main"}, {"force", true}, {"deleteBranch", false}}));
    EXPECT_EQ(a.error, "Cannot kill the main session");
    // The session does not exist either, yet the error names the argument: arguments are checked
    // before the session is looked up.
    a = call("kill_session", with_id({{"name", "ghost"}, {"force", true}}));
    EXPECT_FALSE(a.ok);  // deleteBranch is required
    EXPECT_NE(a.error.find("deleteBranch"), std::string::npos);
}

TEST_F(AgentCommands, SpawnHeadlessSendsOrderedProgressAndStoresTheSessionId) {
    create("work");
    test::CallAnswer a = call("spawn_agent", with_id({{"prompt", "do it"}, {"interactive", false}}));
    ASSERT_TRUE(a.ok) << a;
    const std::string agent_id = a.value.get<std::string>();

    // Once the run's events end the forwarder announces the state again.
    ASSERT_TRUE(eventually([&] { return events("workspace-state-changed").size() >= 3; }));
    auto progress = events("agent-progress");
    ASSERT_EQ(progress.size(), 3u);
    std::vector<std::string> types;
    for (const auto& e : progress) {
        EXPECT_EQ(e.payload["workspace_id"], id_);
        EXPECT_EQ(e.payload["agent_id"], agent_id);
        types.push_back(e.payload["event_type"]);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"init", "assistant", "result"}));
    const std::string session_id = progress[0].payload["session_id"];
    // Compared as text to fix the key order and to show that absent values are written as null and
    // not left out.
    EXPECT_EQ(progress[0].text, R"({"workspace_id":")" + id_ + R"(","agent_id":")" + agent_id +
                                    R"(","event_type":"init","session_id":")" + session_id +
                                    R"(","content":null,"num_turns":null})");
    EXPECT_EQ(progress[1].payload["content"], "Using Read");  // its last block is a tool use
    EXPECT_EQ(progress[2].payload["num_turns"], 2);
    EXPECT_TRUE(progress[2].payload["content"].is_null());

    auto ag = agent(agent_id);
    ASSERT_TRUE(ag);
    // No name was given, so the agent gets this default.
    EXPECT_EQ(ag->name, "spawn");
    EXPECT_EQ(ag->mode, AgentMode::Headless);
    // The id first seen in the init event is the one stored in the record; resume_agent needs it
    // later.
    EXPECT_EQ(ag->claude_session_id, session_id);
    // The final status is saved apart from the closing announcement, so it may still be on its way
    // here.
    ASSERT_TRUE(eventually([&] { return agent(agent_id)->status.kind == AgentStatus::Completed; }));

    const std::size_t sent = app_.events().size();
    a = call("spawn_agent", with_id({{"prompt", "x"}, {"sessionName", "nope"}, {"interactive", false}}));
    EXPECT_EQ(a.error, "Session not found: nope");
    // A spawn refused for an unknown session sends nothing, not even a state announcement.
    EXPECT_EQ(app_.events().size(), sent);
}

TEST_F(AgentCommands, SpawnInteractiveAnnouncesTwice) {
    create("work");
    const std::size_t before = events("workspace-state-changed").size();
    test::CallAnswer a = call("spawn_agent", with_id({{"prompt", "hello"}, {"name", "helper"}, {"interactive", true}}));
    ASSERT_TRUE(a.ok) << a;
    auto ag = agent(a.value.get<std::string>());
    ASSERT_TRUE(ag);
    EXPECT_EQ(ag->mode, AgentMode::Interactive);
    EXPECT_EQ(ag->name, "helper");
    ASSERT_TRUE(ag->tmux_pane);
    EXPECT_TRUE(pane_exists(*ag->tmux_pane));
    // One announcement is the spawn's own, the other the forwarder's closing one. An interactive
    // run has no events to pass on, so nothing comes between them.
    ASSERT_TRUE(eventually([&] { return events("workspace-state-changed").size() == before + 2; }));
    EXPECT_TRUE(events("agent-progress").empty());
}

TEST_F(AgentCommands, OpenShellMakesAWindowAndRecord) {
    create("work");
    test::CallAnswer a = call("open_shell", with_id({{"sessionName", "work"}}));
    ASSERT_TRUE(a.ok) << a;
    const std::string pane = a.value.get<std::string>();
    EXPECT_TRUE(pane_exists(pane));
    // A null name is treated like a missing one, so this shell is numbered shell-2.
    a = call("open_shell", with_id({{"sessionName", "work"}, {"name", nullptr}}));
    ASSERT_TRUE(a.ok) << a;
    a = call("open_shell", with_id({{"sessionName", "work"}, {"name", "dbg"}}));
    ASSERT_TRUE(a.ok) << a;
    auto names = window_names();
    // Window names join the session and the shell with "~", which keeps the shells of different
    // sessions apart in one tmux session.
    for (const char* w : {"work~shell-1", "work~shell-2", "work~dbg"})
        EXPECT_NE(std::find(names.begin(), names.end(), w), names.end()) << w;

    WorkspaceState st = state();
    ASSERT_EQ(st.agents.size(), 3u);
    const Agent& shell = st.agents[0];
    EXPECT_EQ(shell.name, "shell-1");
    EXPECT_EQ(shell.mode, AgentMode::Shell);
    EXPECT_EQ(shell.status.kind, AgentStatus::Running);
    EXPECT_EQ(shell.tmux_pane, pane);
    EXPECT_EQ(shell.parent_session, st.find_session_by_name("work")->id);
    // A shell points to its session through parent_session but is not entered in the session's own
    // list of agents.
    EXPECT_TRUE(st.find_session_by_name("work")->agents.empty());

    a = call("open_shell", with_id({{"sessionName", "nope"}}));
    EXPECT_EQ(a.error, "Session not found: nope");
}

TEST(DefaultShellName, CountsOnlyThisSessionsNumberedShells) {
    WorkspaceState st;
    const Uuid session = Uuid::new_v4(), other = Uuid::new_v4();
    auto add = [&](const Uuid& parent, const std::string& name, AgentMode mode) {
        st.agents.push_back(Agent::create(parent, name, mode, "", "/w", "/a"));
    };
    EXPECT_EQ(default_shell_name(st, session), "shell-1");
    // The next number is the highest one in use plus one, and gaps are not filled: 1 and 3 give
    // shell-4, not shell-2.
    add(session, "shell-1", AgentMode::Shell);
    add(session, "shell-3", AgentMode::Shell);
    add(session, "shell-x", AgentMode::Shell);
    // What follows "shell-" is "-5" here, which is no unsigned number, so the entry is ignored
    // just like shell-x.
    add(session, "shell--5", AgentMode::Shell);
    add(session, "shell-99999999999", AgentMode::Shell);  // beyond u32
    add(other, "shell-9", AgentMode::Shell);
    // The right session but not a shell, so its 9 does not count; the 9 above belongs to another
    // session.
    add(session, "shell-9", AgentMode::Headless);
    EXPECT_EQ(default_shell_name(st, session), "shell-4");
    // A leading plus sign is accepted: "+7" reads as 7, which makes 8 the next number.
    add(session, "shell-+7", AgentMode::Shell);
    EXPECT_EQ(default_shell_name(st, session), "shell-8");
}

TEST_F(AgentCommands, KillAgentOfEachMode) {
    create("work");
    test::CallAnswer a = call("open_shell", with_id({{"sessionName", "work"}}));
    ASSERT_TRUE(a.ok) << a;
    const std::size_t before_spawn = app_.events().size();
    a = call("spawn_agent", with_id({{"prompt", "hi"}, {"interactive", true}}));
    ASSERT_TRUE(a.ok) << a;
    const std::string interactive = a.value.get<std::string>();
    // Read now, since the record that holds the pane id is removed by the kill.
    const std::string pane = *agent(interactive)->tmux_pane;
    // The shell was opened before the spawn, so it is the first record.
    const std::string shell = state().agents[0].id.to_string();
    // The spawn's own announcement, then its progress forwarder's closing one,
    // which may come after the call has answered.
    ASSERT_TRUE(eventually([&] { return app_.events().size() == before_spawn + 2; }));

    // Taken only after the forwarder's closing event, or that event could arrive late and be
    // blamed on the kills.
    const std::size_t before = app_.events().size();
    a = call("kill_agent", with_id({{"agentId", shell}}));
    ASSERT_TRUE(a.ok) << a;
    auto names = window_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "work~shell-1"), names.end());
    EXPECT_FALSE(agent(shell));

    a = call("kill_agent", with_id({{"agentId", interactive}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_FALSE(pane_exists(pane));
    EXPECT_FALSE(agent(interactive));
    EXPECT_EQ(app_.events().size(), before);  // state polling announces these

    // The agent is already gone, so this shows the form of the error: the id is repeated as it was
    // given, in upper case, and not in its normal form.
    std::string upper = interactive;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    a = call("kill_agent", with_id({{"agentId", upper}}));
    EXPECT_EQ(a.error, "Agent not found: " + upper);
}

// kill_agent waits for tmux without the registry lock: a tmux server that
// never answers costs it one time limit and keeps no lock.
TEST_F(AgentCommands, KillAgentWithAHungTmuxServerStillEnds) {
    create("work");
    test::CallAnswer a = call("open_shell", with_id({{"sessionName", "work"}}));
    ASSERT_TRUE(a.ok) << a;
    const std::string shell = state().agents[0].id.to_string();
    // The pid has to be asked for now, because a stopped server could not answer the question.
    const pid_t server = std::stoi(server_.tmux({"display-message", "-p", "#{pid}"}));

    // A stopped server accepts clients and never answers them.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // Only this call meets the stopped server. SIGCONT follows before the first assertion that
    // could leave the test, so later tmux commands get their answers.
    a = call("kill_agent", with_id({{"agentId", shell}}));
    ::kill(server, SIGCONT);
    // The call succeeds and drops the record although tmux never confirmed that the window was
    // closed.
    ASSERT_TRUE(a.ok) << a;
    EXPECT_FALSE(agent(shell));
    EXPECT_TRUE(holders_->workspaces->try_lock().has_value());
}

// A recorded pid is signalled only when it is this agent's own run: never
// 0, 1, ourselves, a process of something else, or one that has ended.
TEST_F(AgentCommands, KillAgentSignalsOnlyTheAgentsOwnProcess) {
    create("work");
    const std::string headless = spawn_finished("work");
    // Saves a copy of the finished agent under a new id with the given pid. Each kill removes its
    // record, so every case needs one of its own.
    auto record_pid = [&](std::int64_t pid) {
        WorkspaceState st = state();
        st.agents.push_back(*agent(headless));
        Agent& copy = st.agents.back();
        copy.id = Uuid::new_v4();
        copy.pid = static_cast<std::uint32_t>(pid);
        ws_.save(st);
        return copy.id.to_string();
    };
    auto start_sleeper = [&](std::optional<std::string> marked_for) {
        proc::Command cmd;
        cmd.program = "sleep";
        cmd.args = {"30"};
        // The variable marks the process as the run of that agent; without it the sleeper counts
        // as a stranger.
        if (marked_for) cmd.env.push_back({"SKIV_AGENT_ID", *marked_for});
        auto child = proc::Child::spawn(pool_.get_executor(), cmd, proc::Stdio::Null, proc::Stdio::Null);
        EXPECT_TRUE(child.ok());
        return std::move(child).value();
    };
    auto alive = [](pid_t pid) {
        auto st = proc::read_stat(pid);
        if (!st) return false;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), {});
        // The command name in the stat line may itself hold spaces and brackets, so the search
        // runs from the end. In "12 (sleep) S" the state letter stands two characters after the
        // last bracket.
        auto close = all.rfind(')');
        // A killed child that nobody has waited for still has its entry under /proc, in state Z,
        // and must not pass as alive.
        return close != std::string::npos && all.substr(close + 2, 1) != "Z";
    };

    // Someone else's process under a recorded pid.
    proc::Child stranger = start_sleeper(std::nullopt);
    // Signalling 0 would reach the caller's whole process group, and signalling our own pid would
    // end the test program itself.
    for (std::int64_t pid :
         {std::int64_t(0), std::int64_t(1), std::int64_t(::getpid()), std::int64_t(stranger.pid())}) {
        const std::string id = record_pid(pid);
        test::CallAnswer a = call("kill_agent", with_id({{"agentId", id}}));
        ASSERT_TRUE(a.ok) << a;
        EXPECT_FALSE(agent(id));
    }
    EXPECT_TRUE(alive(stranger.pid()));

    // The agent's own run (it carries the agent's id) gets TERM.
    const std::string own = record_pid(0);
    proc::Child run = start_sleeper(own);
    {
        WorkspaceState st = state();
        st.find_agent_by_id_mut(*Uuid::parse_hyphenated(own))->pid = static_cast<std::uint32_t>(run.pid());
        ws_.save(st);
    }
    test::CallAnswer a = call("kill_agent", with_id({{"agentId", own}}));
    ASSERT_TRUE(a.ok) << a;
    // Waiting reaps the child and gives the signal that ended it, which tells TERM from a normal
    // exit after thirty seconds.
    auto ended = test::run_sync(run.wait());
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->signal, SIGTERM);
    ::kill(stranger.pid(), SIGKILL);
    (void)test::run_sync(stranger.wait());
}

TEST_F(AgentCommands, ResumeWithAndWithoutAPrompt) {
    create("work");
    const std::string id = spawn_finished("work");
    const Agent before = *agent(id);
    // The next start gets this index in the log, whatever number of starts came before.
    const std::size_t started = starts().size();

    env_.set("FAKE_CLAUDE_SCENARIO", "slow");
    // Stretches the run so that the Running status and the recorded pid can be seen before it
    // ends.
    env_.set("FAKE_CLAUDE_DELAY_MS", "300");
    const std::size_t announced = events("workspace-state-changed").size();
    test::CallAnswer a = call("resume_agent", with_id({{"agentId", id}, {"prompt", "again"}}));
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.text, "null");
    {
        auto now = agent(id);
        EXPECT_EQ(now->status.kind, AgentStatus::Running);
        // The result and the completion time of the earlier run are cleared when the new one
        // starts, so they cannot be taken for its own.
        EXPECT_FALSE(now->result);
        EXPECT_FALSE(now->completed_at);
    }
    // At least one more, not exactly one, because the forwarder may already have sent its closing
    // announcement.
    EXPECT_GE(events("workspace-state-changed").size(), announced + 1);
    // The resumed run's process is recorded while it runs, so kill_agent can stop it.
    EXPECT_TRUE(eventually([&] { return agent(id)->pid.has_value(); }));
    ASSERT_TRUE(eventually([&] { return agent(id)->status.kind == AgentStatus::Completed; }));
    auto after = agent(id);
    ASSERT_TRUE(after->result);
    EXPECT_EQ(after->result->raw_result, "done: again");
    EXPECT_TRUE(after->completed_at);
    // The pid is dropped once the run has ended, as the number may later belong to another
    // process.
    EXPECT_FALSE(after->pid);
    EXPECT_EQ(after->claude_session_id, before.claude_session_id);  // the record's own id stays
    EXPECT_EQ(after->output_file, before.output_file);

    auto args = starts()[started];
    // The prompt is the last argument, and the id after --resume is the one stored by the first
    // run.
    const std::vector<std::string> expected{"-p",
                                            "--verbose",
                                            "--output-format",
                                            "stream-json",
                                            "--resume",
                                            *before.claude_session_id,
                                            "--permission-mode",
                                            "auto",
                                            "again"};
    EXPECT_EQ(args, expected);
    // Its progress carries the agent id as given.
    ASSERT_TRUE(eventually([&] { return events("agent-progress").size() >= 6; }));
    // Six events are three from the first run and three from the resumed one, so the last belongs
    // to the resumed run.
    EXPECT_EQ(events("agent-progress").back().payload["agent_id"], id);

    env_.unset("FAKE_CLAUDE_SCENARIO");
    a = call("resume_agent", with_id({{"agentId", id}, {"prompt", nullptr}}));
    ASSERT_TRUE(a.ok) << a;
    ASSERT_TRUE(eventually([&] { return starts().size() == started + 2; }));
    // A null prompt is replaced by this fixed text; the program is not started without one.
    EXPECT_EQ(starts().back().back(), "Continue where you left off.");
    // Completed alone could describe the earlier run, so the result text is compared too. The
    // status comes first because the result is read only once the run has completed.
    ASSERT_TRUE(eventually([&] {
        auto ag = agent(id);
        return ag->status.kind == AgentStatus::Completed &&
               ag->result->raw_result == "done: Continue where you left off.";
    }));
}

TEST_F(AgentCommands, ResumeRefusalsLeaveTheAgentAsItWas) {
    create("work");
    const std::string id = spawn_finished("work");
    // The whole file text is compared, so a refusal may not change even a single field.
    const std::string before = ws_.state_text();
    const std::size_t started = starts().size();

    // Settings that cannot be read: refused before anything is marked.
    std::ofstream(ws_.root() / ".skiv" / "config.toml") << "session_command = [\n";
    // The stream above was a temporary and is closed by now, so the command reads the broken file:
    // an array that is opened and not ended.
    test::CallAnswer a = call("resume_agent", with_id({{"agentId", id}}));
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.error.starts_with("Config error: Failed to parse workspace config")) << a.error;
    EXPECT_EQ(ws_.state_text(), before);

    WorkspaceState st = state();
    // The settings are still unreadable, yet the error below is about the session id: that is
    // checked before the settings are loaded.
    st.find_agent_by_id_mut(*Uuid::parse_hyphenated(id))->claude_session_id.reset();
    ws_.save(st);
    const std::string without = ws_.state_text();
    a = call("resume_agent", with_id({{"agentId", id}}));
    EXPECT_EQ(a.error, "Agent has no session ID to resume");
    a = call("resume_agent", with_id({{"agentId", Uuid::new_v4().to_string()}}));
    EXPECT_TRUE(a.error.starts_with("Agent not found: "));
    EXPECT_EQ(ws_.state_text(), without);
    // The log did not grow, so none of the refusals started the program.
    EXPECT_EQ(starts().size(), started);
}

TEST_F(AgentCommands, AFailedResumedRunMarksTheAgentFailed) {
    create("work");
    const std::string id = spawn_finished("work");
    env_.set("FAKE_CLAUDE_SCENARIO", "exit_code");
    // The command answers once the run is under way; a bad exit code comes later and shows only in
    // the record.
    test::CallAnswer a = call("resume_agent", with_id({{"agentId", id}}));
    ASSERT_TRUE(a.ok) << a;
    ASSERT_TRUE(eventually([&] { return agent(id)->status.kind == AgentStatus::Failed; }));
    auto ag = agent(id);
    EXPECT_TRUE(ag->status.message.starts_with("Claude CLI error: ")) << ag->status.message;
    // The result of the first, successful run was cleared at the start, so a failed agent does not
    // show an old answer.
    EXPECT_FALSE(ag->result);
}

// `count` system events for the agent, each with its own session id.
asio::awaitable<void> feed_session_ids(skiv::commands::spawn::ProgressSender sender, Uuid agent_id, int count) {
    for (int i = 0; i < count; ++i) {
        // A new id each time, so every event gives the forwarder a change to save and the last id
        // tells whether all were handled.
        claude::ClaudeStreamEvent event{claude::ClaudeStreamEvent::System{"init", "sid-" + std::to_string(i)}};
        skiv::commands::spawn::AgentStreamProgress item{agent_id, std::move(event)};
        co_await sender.send(std::move(item));
    }
    // The closed channel is what ends the forwarder's loop; without it the tests would wait for it
    // without end.
    co_await sender.close();
}

// A session id stored by the forwarder while the tool server kills another
// session: both changes land, neither save undoes the other.
TEST_F(AgentCommands, AForwarderAndAToolServerKillLoseNeitherChange) {
    create("work");
    create("doomed");
    const std::string id = spawn_finished("work");
    const Uuid agent_id = *Uuid::parse_hyphenated(id);

    auto [tx, rx] = make_channel<skiv::commands::spawn::AgentStreamProgress>(pool_.get_executor(), 100);
    std::promise<void> forwarded;
    // The handler sets the promise even after an exception, so the test cannot hang on it; a
    // failure shows in the checks that follow.
    asio::co_spawn(pool_, forward_spawn_progress(holders_, id_, std::move(rx)),
                   [&](std::exception_ptr) { forwarded.set_value(); });
    std::promise<Result<void>> killed;
    // Called with the workspace root and without holders_, as a separate program would, so the two
    // writers meet only at the saved state.
    asio::co_spawn(pool_, skiv::commands::kill::execute("doomed", true, false, ws_.root()),
                   [&](std::exception_ptr, Result<void> r) { killed.set_value(std::move(r)); });
    asio::co_spawn(pool_, feed_session_ids(std::move(tx), agent_id, 150), asio::detached);

    ASSERT_TRUE(killed.get_future().get().ok());
    // Both writers have to be finished before the state is read, or a late save could hide a lost
    // change.
    forwarded.get_future().get();
    WorkspaceState st = state();
    EXPECT_FALSE(st.find_session_by_name("doomed"));
    // 150 events count from sid-0 to sid-149, so the last one sent is the one that stays.
    EXPECT_EQ(st.find_agent_by_id(agent_id)->claude_session_id, "sid-149");
    // The first three come from the run in spawn_finished, the others from the feeder, one for
    // each id.
    EXPECT_EQ(events("agent-progress").size(), 3u + 150u);
}

// An agent whose record is gone gets its events all the same, and its
// session id brings nothing back.
TEST_F(AgentCommands, TheSpawnForwarderSavesNothingForARemovedAgent) {
    const std::string before = ws_.state_text();
    auto [tx, rx] = make_channel<skiv::commands::spawn::AgentStreamProgress>(pool_.get_executor(), 100);
    std::promise<void> forwarded;
    asio::co_spawn(pool_, forward_spawn_progress(holders_, id_, std::move(rx)),
                   [&](std::exception_ptr) { forwarded.set_value(); });
    // An id that no record has ever had stands for an agent removed during its run.
    const Uuid gone = Uuid::new_v4();
    asio::co_spawn(pool_, feed_session_ids(std::move(tx), gone, 2), asio::detached);
    forwarded.get_future().get();

    // Not one byte of the state has changed: the ids were neither saved nor used to make a new
    // record.
    EXPECT_EQ(ws_.state_text(), before);
    auto progress = events("agent-progress");
    // The events are passed on even though the record to update is missing.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[1].payload["event_type"], "init");
    EXPECT_EQ(progress[1].payload["agent_id"], gone.to_string());
    // The closing announcement.
    EXPECT_EQ(events("workspace-state-changed").size(), 1u);
}

TEST(AgentProgressEvent, FollowsTheContentRule) {
    using claude::ClaudeStreamEvent;
    using claude::ContentBlock;
    auto assistant = [](std::vector<ContentBlock> blocks) {
        return ClaudeStreamEvent{ClaudeStreamEvent::Assistant{claude::AssistantMessage{std::move(blocks)}}};
    };
    auto content = [](const ClaudeStreamEvent& e) { return Json::parse(agent_progress_event("w", "a", e))["content"]; };
    const ContentBlock text{ContentBlock::Text{"hello"}}, tool{ContentBlock::ToolUse{"Bash", nullptr}},
        result{ContentBlock::ToolResult{nullptr}};
    // The last text or tool block decides, so the same two blocks in the other order give the text
    // instead.
    EXPECT_EQ(content(assistant({text, tool})), "Using Bash");
    EXPECT_EQ(content(assistant({tool, text})), "hello");
    // A tool result is passed over, and the text before it still counts. With nothing else in the
    // message, as two lines below, the content is null.
    EXPECT_EQ(content(assistant({tool, text, result})), "hello");
    EXPECT_TRUE(content(assistant({})).is_null());
    EXPECT_TRUE(content(assistant({result})).is_null());
    // Empty text is still text and gives an empty string, unlike a message without blocks, which
    // gives null.
    EXPECT_EQ(content(assistant({ContentBlock{ContentBlock::Text{""}}})), "");
    EXPECT_EQ(content(assistant({ContentBlock{ContentBlock::Text{std::string(300, 'x')}}})), std::string(200, 'x'));
    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xC3\xA9";  // é, two bytes each
    // The limit of 200 counts characters, not bytes: 250 of these take 500 bytes, and the first
    // 200 take 400. A cut by bytes could split one and leave invalid UTF-8.
    EXPECT_EQ(content(assistant({ContentBlock{ContentBlock::Text{wide}}})), wide.substr(0, 400));

    // The answer text is left out and content stays null; of the numbers only the turns, 4, are
    // passed on.
    ClaudeStreamEvent done{ClaudeStreamEvent::Result{"sid", 10, 4, false, "the answer", "success"}};
    EXPECT_EQ(
        agent_progress_event("w", "a", done),
        R"({"workspace_id":"w","agent_id":"a","event_type":"result","session_id":"sid","content":null,"num_turns":4})");
    // A system event is reported as init whatever its subtype says, here "other".
    ClaudeStreamEvent init{ClaudeStreamEvent::System{"other", "s2"}};
    EXPECT_EQ(Json::parse(agent_progress_event("w", "a", init))["event_type"], "init");
}

}  // namespace
}  // namespace skiv::desktop
