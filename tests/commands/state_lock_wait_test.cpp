// Writers waiting for a state lock that another process holds: on the tool
// server's single-threaded runtime a waiting writer never stops the others
// of the same process, and a lock held past the limit ends the wait with a
// clear error and nothing written.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "commands/files/open_files.hpp"
#include "infra/state/state_manager.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "support/state_lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace skiv::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A workspace with a state file and two files to open.
class LockedWorkspace {
public:
    LockedWorkspace() {
        fs::create_directories(root() / ".skiv");
        WorkspaceState st;
        st.workspace.root = root();
        st.workspace.name = "w";
        st.workspace.default_branch = "main";
        st.tmux_session_name = "skiv-w";
        st.open_files.push_back({"old.md", "md"});
        EXPECT_TRUE(StateManager(root()).save(st).ok());
        for (const char* name : {"notes.md", "old.md"}) std::ofstream(root() / name) << "x";
    }
    const fs::path& root() const { return dir_.path(); }
    fs::path state_file() const { return root() / ".skiv" / "workspace.json"; }
    std::vector<std::string> open_files() const {
        std::vector<std::string> out;
        auto state = StateManager(root()).load_snapshot();
        EXPECT_TRUE(state.ok());
        if (state.ok())
            for (const auto& f : state->open_files) out.push_back(f.relative_path);
        return out;
    }

private:
    test::TempDir dir_{"skiv-lock-wait"};
};

// A headless run's last update, as the run records its outcome.
asio::awaitable<void> run_update(fs::path root, std::shared_ptr<std::atomic<bool>> done) {
    const StateManager store(root);
    auto mark = [](WorkspaceState& s) -> Result<void> {
        s.tmux_session_name = "skiv-after-run";
        return {};
    };
    auto r = co_await store.update_async(mark);
    EXPECT_TRUE(r.ok()) << r.error().text();
    done->store(true);
}

asio::awaitable<void> run_tool(std::function<asio::awaitable<bool>(fs::path)> tool, fs::path root,
                               std::shared_ptr<std::atomic<int>> done) {
    const bool ok = co_await tool(root);
    done->store(ok ? 1 : 2);
}

// The tool server's shape: one runtime thread. A headless run's last update
// waits for the lock another process holds; then a tool changes the open
// files in the same process. Both finish once the lock is free. (With each
// waiting the blocking way, the run's update took the lock on a thread of
// its own while the tool slept in flock() on the only runtime thread, which
// the run's update needed to go on: neither ever finished.)
TEST(StateLockWait, AWaitingRunUpdateNeverStopsAToolOfTheSameServer) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<bool>(fs::path)> tool;
        std::vector<std::string> files_after;
    };
    const std::vector<Case> cases = {
        {"open_file",
         [](fs::path root) -> asio::awaitable<bool> { co_return (co_await files::open_file(root, "notes.md")).ok(); },
         {"notes.md", "old.md"}},
        {"close_file",
         [](fs::path root) -> asio::awaitable<bool> {
             auto closed = co_await files::close_file(root, "old.md");
             co_return closed.ok() && *closed;
         },
         {}},
        {"open_file again", [](fs::path root) -> asio::awaitable<bool> {
             co_return (co_await files::open_file(root, "old.md")).ok();
         },
         {"old.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedWorkspace ws;
        test::StateLockHolder holder(ws.root());

        auto io = std::make_shared<asio::io_context>();
        auto run_done = std::make_shared<std::atomic<bool>>(false);
        auto tool_done = std::make_shared<std::atomic<int>>(0);  // 1 ok, 2 failed
        const fs::path root = ws.root();
        asio::co_spawn(*io, run_update(root, run_done), asio::detached);
        std::thread runtime([io] { io->run(); });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(run_done->load()) << "went past the held lock";

        // The thread is busy with a request while the tool's call arrives;
        // meanwhile the other process lets go, so the run's wait ends and its
        // continuation queues behind the tool.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        asio::post(*io, [opened] { opened.wait(); });
        asio::co_spawn(*io, run_tool(c.tool, root, tool_done), asio::detached);
        holder.release();
        std::this_thread::sleep_for(100ms);
        gate.set_value();

        const bool finished =
            test::eventually([&] { return run_done->load() && tool_done->load() != 0; }, 15s);
        EXPECT_TRUE(finished) << "the server deadlocked on its own state lock";
        if (!finished) {
            runtime.detach();  // stuck for good; the process ends it
            continue;
        }
        runtime.join();
        EXPECT_EQ(tool_done->load(), 1);
        EXPECT_EQ(ws.open_files(), c.files_after);
        EXPECT_EQ(StateManager(ws.root()).load_snapshot()->tmux_session_name, "skiv-after-run");
    }
}

// A lock held past the limit: every way of writing gives up with the error
// naming the state file, and the file is as it was.
TEST(StateLockWait, ALockHeldPastTheLimitFailsClearlyAndWritesNothing) {
    struct Case {
        const char* name;
        std::function<Result<void>(const fs::path&)> write;
    };
    auto change = [](WorkspaceState& s) -> Result<void> {
        s.tmux_session_name = "skiv-changed";
        return {};
    };
    const std::vector<Case> cases = {
        {"update_async",
         [&](const fs::path& root) {
             const StateManager store(root);
             return test::run_sync(store.update_async(change));
         }},
        {"update", [&](const fs::path& root) { return StateManager(root).update(change); }},
        {"save",
         [&](const fs::path& root) {
             const StateManager store(root);
             WorkspaceState st = *store.load_snapshot();
             (void)change(st);
             return store.save(st);
         }},
        {"open_file", [](const fs::path& root) -> Result<void> {
             auto opened = test::run_sync(files::open_file(root, "notes.md"));
             if (!opened.ok()) return std::move(opened).error();
             return {};
         }},
    };
    test::LockWaitLimit limit(400ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockedWorkspace ws;
        const std::string before = read_bytes(ws.state_file());
        test::StateLockHolder holder(ws.root());

        auto answer = std::make_shared<std::promise<Result<void>>>();
        auto answered = answer->get_future();
        const auto started = std::chrono::steady_clock::now();
        std::thread([write = c.write, root = ws.root(), answer] { answer->set_value(write(root)); }).detach();
        ASSERT_EQ(answered.wait_for(15s), std::future_status::ready) << "still waiting for the lock";
        const auto waited = std::chrono::steady_clock::now() - started;
        Result<void> r = answered.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "State file is locked by another process: " + ws.state_file().string());
        EXPECT_GE(waited, 400ms);
        EXPECT_EQ(read_bytes(ws.state_file()), before);

        // Once the holder is gone the same write goes through.
        holder.release();
        EXPECT_TRUE(c.write(ws.root()).ok());
    }
}

}  // namespace
}  // namespace skiv::commands
