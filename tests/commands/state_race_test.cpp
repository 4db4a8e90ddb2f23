// Writers that overlap: the operations must not lose each other's changes
// nor leave behind what the losing side made.

#include <atomic>
#include <exception>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/new/new_session.hpp"
#include "commands/spawn/spawn_agent.hpp"
#include "engine_fixture.hpp"

namespace skiv::commands {
namespace {

namespace asio = boost::asio;
using namespace skiv::test;

const std::string kTaken = "Session 'dup' already exists. Use a different name.";

class StateRace : public EngineTest {
protected:
    // Runs both creates at once, each on its own thread and io_context. Both
    // are held after their first name check until the other has passed it too,
    // so neither can see the other's record before it has made its worktree
    // and window.
    std::vector<Result<Session>> create_twice(const TestWorkspace& ws, const MergedConfig& cfg,
                                                          std::vector<new_session::Params> params) {
        Rendezvous checked(2);
        std::atomic<bool> met{true};
        LogHook hook([&](std::string_view target, std::string_view message, const std::vector<log::Field>&) {
            if (target == "skiv::commands::new" && message == "creating session" && !checked.arrive_and_wait())
                met = false;
        });
        std::vector<Result<Session>> results(params.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < params.size(); ++i)
            threads.emplace_back([&, i] { results[i] = run_sync(new_session::create(ws.root(), cfg, params[i])); });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(met) << "the two creates never both passed the first name check";
        return results;
    }

    // Nothing but the winner's worktree, branch and window is left.
    void expect_only(const TestWorkspace& ws, const Session& winner) {
        std::vector<WindowInfo> dup_windows;
        for (const auto& w : windows(ws.tmux_session()))
            if (w.name == "dup") dup_windows.push_back(w);
        EXPECT_EQ(dup_windows, (std::vector<WindowInfo>{{winner.tmux_window, "dup"}}));
        EXPECT_EQ(worktrees(ws.root()), (std::vector<fs::path>{ws.root(), winner.worktree_path}));
        EXPECT_EQ(branches(ws.root()), (std::set<std::string>{"main", winner.branch}));
        int worktree_dirs = 0;
        for (const auto& name : sandbox_entries()) worktree_dirs += std::regex_match(name, std::regex("app-skiv-.*"));
        EXPECT_EQ(worktree_dirs, 1);
        auto st = ws.state();
        ASSERT_EQ(st.sessions.size(), 1u);
        EXPECT_EQ(st.sessions[0], winner);
    }
};

TEST_F(StateRace, TwoCreatesOfOneNameMakeOneSessionAndTheLoserCleansUp) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    std::vector<new_session::Params> params(2);
    for (int i = 0; i < 2; ++i) {
        params[i].name = "dup";
        params[i].branch = "race/" + std::to_string(i);  // both get as far as saving
    }
    auto results = create_twice(ws, cfg, params);

    const int winner = results[0].ok() ? 0 : 1;
    const auto& won = results[winner];
    const auto& lost = results[1 - winner];
    ASSERT_TRUE(won.ok()) << won.error().text();
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().refusal(), SkivError::Refusal::NameInUse) << lost.error().text();
    EXPECT_EQ(lost.error().text(), kTaken);
    expect_only(ws, *won);
}

TEST_F(StateRace, TwoCreatesOnTheSameBranchLeaveOneWorktree) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    std::vector<new_session::Params> params(2);
    params[0].name = params[1].name = "dup";
    auto results = create_twice(ws, cfg, params);

    // Only one can check the branch out; the other fails in git or at saving.
    std::vector<Session> made;
    for (const auto& r : results) {
        if (r.ok()) made.push_back(*r);
        else if (r.error().refusal() != SkivError::Refusal::None) EXPECT_EQ(r.error().text(), kTaken);
        else EXPECT_EQ(r.error().kind(), SkivError::Kind::Git) << r.error().text();
    }
    ASSERT_EQ(made.size(), 1u);
    expect_only(ws, made[0]);
}

TEST_F(StateRace, HeadlessOutcomeRecordedDuringACreateIsKept) {
    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    {
        auto st = ws.state();
        Session work = Session::create("work", "feat/work", ws.root(), "@1");
        work.status = SessionStatus::Active;
        st.sessions.push_back(work);
        ws.save(st);
    }

    // The create reads the state, then waits until the headless agent has
    // been recorded and has finished, then goes on to make and save its session.
    Rendezvous loaded(2), completed(2);
    std::atomic<bool> met{true};
    LogHook hook([&](std::string_view target, std::string_view message, const std::vector<log::Field>&) {
        if (target == "skiv::commands::new" && message == "creating session") {
            met = loaded.arrive_and_wait() && completed.arrive_and_wait() && met;
        } else if (message == "agent completed") {
            met = completed.arrive_and_wait() && met;
        }
    });
    Result<Session> created;
    std::thread creator([&] {
        new_session::Params p;
        p.name = "fresh";
        created = run_sync(new_session::create(ws.root(), cfg, p));
    });
    ASSERT_TRUE(loaded.arrive_and_wait()) << "the create never got going";

    asio::io_context io;
    Result<std::string> id;
    spawn::SpawnParams sp;
    sp.prompt = "quick one";
    sp.session_name = "work";
    asio::co_spawn(io, spawn::execute(cfg, ws.root(), sp), [&](std::exception_ptr e, Result<std::string> r) {
        if (e) std::rethrow_exception(e);
        id = std::move(r);
    });
    io.run();  // to the end of the headless run, which meets the create on the way out
    creator.join();

    EXPECT_TRUE(met);
    ASSERT_TRUE(id.ok()) << id.error().text();
    ASSERT_TRUE(created.ok()) << created.error().text();
    auto st = ws.state();
    EXPECT_NE(st.find_session_by_name("fresh"), nullptr);
    const Agent* agent = st.find_agent_by_id(*Uuid::parse(*id));
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->status, AgentStatus(AgentStatus::Completed));
    EXPECT_EQ(st.find_session_by_name("work")->agents, std::vector<Uuid>{agent->id});
}

}  // namespace
}  // namespace skiv::commands
