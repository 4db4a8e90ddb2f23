// A workspace whose state lock another process holds: the command that
// writes its state waits (at most the limit), and every other command of
// the window answers meanwhile, whatever workspace it concerns.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "support/state_lock_holder.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Holds the state lock of workspace `a` with a StateLockHolder and runs commands as coroutines on
// a pool of four threads. start_call turns each one into a future, so a test can tell a command
// that is still waiting from one that has answered. One test shows that a blocked write holds up
// no other listed command and finishes after release; the other shows that it gives up at the
// limit.
class LockWait : public ::testing::Test {
protected:
    LockWait() : holders(desktop::make_holders(app.handle())) {
        for (const char* name : {"a", "b"}) {
            write_workspace(dir.path() / name, std::string("skiv-") + name);
            write_text(dir.path() / name / "x.md", "# x");
            // The ids follow the order of the loop, so ids[0] belongs to `a`, the workspace that
            // gets locked, and ids[1] to `b`.
            ids.push_back(*holders->workspaces->lock_blocking()->add_workspace((dir.path() / name).string()));
        }
    }
    // Waits until the pool has no work left, so no coroutine still uses the holders or the
    // directories when the members are destroyed.
    ~LockWait() override { pool.join(); }

    std::future<desktop::Answer> start_call(const std::string& name, Json args) {
        // The completion handler shares ownership of the promise, which has to outlive this
        // function: the command usually finishes after start_call has returned.
        auto answer = std::make_shared<std::promise<desktop::Answer>>();
        auto future = answer->get_future();
        boost::asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                              [answer](std::exception_ptr e, desktop::Answer a) {
                                  // co_spawn hands over a null exception pointer on success.
                                  // Passing on a real one makes get() rethrow it in the test.
                                  if (e) answer->set_exception(e);
                                  else answer->set_value(std::move(a));
                              });
        return future;
    }
    std::vector<std::string> open_files(const std::string& name) const {
        std::vector<std::string> out;
        // Loads the state through a manager of its own, so the result is what was saved and not
        // what the holders have in memory.
        auto state = StateManager(dir.path() / name).load_snapshot();
        EXPECT_TRUE(state.ok());
        if (state.ok())
            for (const auto& f : state->open_files) out.push_back(f.relative_path);
        return out;
    }

    DesktopHome home;
    TempDir dir{"skiv-lock-wait"};
    RecordingApp app;
    std::shared_ptr<desktop::Holders> holders;
    std::vector<std::string> ids;  // a, b
    boost::asio::thread_pool pool{4};
};

TEST_F(LockWait, OtherCommandsAnswerWhileAWriteWaitsForTheLock) {
    StateLockHolder holder(dir.path() / "a");
    auto waiting = start_call("open_file_tab", {{"workspaceId", ids[0]}, {"relativePath", "x.md"}, {"extension", "md"}});
    // Gives the write time to reach the lock. The zero wait that follows only polls the future,
    // and a timeout means there is no answer yet.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "went past the held lock";

    struct Case {
        std::string command;
        Json args;
    };
    const std::vector<Case> cases = {
        {"list_workspace_tabs", Json::object()},
        {"get_workspace_state", {{"workspaceId", ids[1]}}},
        {"get_workspace_state", {{"workspaceId", ids[0]}}},  // a read needs no lock
        {"set_active_workspace", {{"workspaceId", ids[1]}}},
        {"get_session_pane", {{"workspaceId", ids[1]}, {"sessionName", "none"}}},
        {"open_file_tab", {{"workspaceId", ids[1]}, {"relativePath", "x.md"}, {"extension", "md"}}},
        {"close_file_tab", {{"workspaceId", ids[1]}, {"relativePath", "x.md"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto answer = start_call(c.command, c.args);
        // The calls run one after another, each with its own five seconds, so a command stuck
        // behind the lock is named by the trace.
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "waited behind the other workspace's lock";
        EXPECT_TRUE(answer.get().ok);
    }
    // The write must still be waiting here; otherwise the answers above might have come after the
    // lock was free.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

    holder.release();
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready);
    desktop::Answer done = waiting.get();
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_EQ(open_files("a"), std::vector<std::string>{"x.md"});
}

TEST_F(LockWait, AWriteGivesUpAfterTheLimitAndChangesNothing) {
    // Shortens the wait before the command starts, so that giving up takes about 300 ms. The 15
    // seconds below are only a guard against hanging.
    LockWaitLimit limit(300ms);
    // The error message quotes the resolved path of the state file, so the expected one is made
    // canonical as well.
    const fs::path state_file = fs::canonical(dir.path() / "a") / ".skiv" / "workspace.json";
    const std::string before = read_text(state_file);
    StateLockHolder holder(dir.path() / "a");
    auto answer = start_call("open_file_tab", {{"workspaceId", ids[0]}, {"relativePath", "x.md"}, {"extension", "md"}});
    ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
    desktop::Answer a = answer.get();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "State file is locked by another process: " + state_file.string());
    EXPECT_EQ(read_text(state_file), before);
}

}  // namespace
}  // namespace skiv::test
