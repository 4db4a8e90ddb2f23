#pragma once
// What the engine tests share: a private tmux server, the fake agent program,
// git sandboxes, and ways to look at what an operation left
// behind in tmux, git and the file system.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "commands/new/new_session.hpp"
#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/fake_agent.hpp"
#include "support/git_repo.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"
#include "support/workspace.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace skiv::test {

namespace fs = std::filesystem;

template <class T>
T must(Result<T> r, const char* what = "operation") {
    if (!r) throw std::runtime_error(std::string(what) + " failed: " + r.error().text());
    return std::move(r).value();
}

inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// The agent of that id in a state; a copy, so it outlives the state.
inline std::optional<Agent> agent_of(const WorkspaceState& st, const std::string& id) {
    auto uuid = Uuid::parse_hyphenated(id);
    const Agent* a = uuid ? st.find_agent_by_id(*uuid) : nullptr;
    return a ? std::optional<Agent>(*a) : std::nullopt;
}

// A template file in the workspace's own template directory.
inline void write_template(const TestWorkspace& ws, const std::string& name, const std::string& text) {
    const fs::path dir = ws.root() / ".skiv" / "templates";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".md")) << text;
}

// Installs a log sink for its lifetime that hands every event to `on_event`,
// on whichever thread logs; a test uses it to hold an operation at a
// chosen point.
class LogHook {
public:
    using Handler = std::function<void(std::string_view target, std::string_view message,
                                       const std::vector<log::Field>& fields)>;
    explicit LogHook(Handler on_event) : on_event_(std::move(on_event)) {
        log::install(
            [this](log::Level, std::string_view target, std::string_view message,
                   const std::vector<log::Field>& fields) { on_event_(target, message, fields); },
            *log::Filter::parse("skiv=info"));
    }
    ~LogHook() { log::uninstall(); }
    LogHook(const LogHook&) = delete;
    LogHook& operator=(const LogHook&) = delete;

private:
    Handler on_event_;
};

// A meeting point for a fixed number of threads, given up after a time limit
// so a broken operation fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : left_(parties) {}
    // False when the others did not arrive in time.
    bool arrive_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (--left_ <= 0) {
            cv_.notify_all();
            return true;
        }
        return cv_.wait_for(lock, limit, [&] { return left_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int left_;
};

struct WindowInfo {
    std::string id;
    std::string name;
    bool operator==(const WindowInfo&) const = default;
};

class EngineTest : public ::testing::Test {
protected:
    // The server sets HOME and TMUX_TMPDIR; the fake's environment (its log)
    // must be in place before the first tmux command starts the server, so
    // that every pane passes it on.
    TmuxServer server_;
    TempDir scratch_{"skiv-engine"};
    FakeAgentEnv agent_{scratch_.path() / "agent.log"};
    GitSandbox sandbox_;

    TestWorkspace single(const std::string& name = "app") {
        return TestWorkspace::single(sandbox_, name, server_.home());
    }
    TestWorkspace multi(const std::string& name, const std::vector<std::string>& repos) {
        return TestWorkspace::multi(sandbox_, name, repos, server_.home());
    }

    // The workspace's settings with the fake as the agent program. Panes run
    // login shells, which reset PATH, so the fake goes in by its full path.
    static MergedConfig config_of(const TestWorkspace& ws) {
        MergedConfig cfg = ws.config();
        cfg.workspace.session_command = fake_agent_path().string();
        return cfg;
    }

    // A real session: worktree, window, and the fake running in it.
    Session live_session(const TestWorkspace& ws, const MergedConfig& cfg, const std::string& name) {
        const std::size_t before = agent_.invocations().size();
        commands::new_session::Params p;
        p.name = name;
        Session out = must(run_sync(commands::new_session::create(ws.root(), cfg, p)), "create");
        if (!eventually([&] { return agent_.invocations().size() == before + 1; }))
            throw std::runtime_error("the session's agent program never started");
        return out;
    }

    // The fake's start recorded in `cwd`, waited for; nullopt when none came.
    std::optional<FakeInvocation> invocation_in(const fs::path& cwd) {
        std::optional<FakeInvocation> found;
        eventually([&] {
            for (const auto& inv : agent_.invocations())
                if (inv.cwd == cwd.string()) found = inv;
            return found.has_value();
        });
        return found;
    }

    // The fake's newest start, once there are more than `before`.
    std::optional<FakeInvocation> invocation_after(std::size_t before) {
        if (!eventually([&] { return agent_.invocations().size() > before; })) return std::nullopt;
        return agent_.invocations().back();
    }

    static bool typed_contains(const FakeAgentEnv& agent, const std::string& line) {
        for (const auto& t : agent.typed())
            if (t == line) return true;
        return false;
    }

    // tmux run against the private server without failing the test; nullopt
    // when it exits non-zero (no server yet, no such target).
    static std::optional<std::string> tmux_try(std::vector<std::string> args) {
        proc::Command cmd;
        cmd.program = "tmux";
        cmd.args = std::move(args);
        auto r = run_sync(proc::run(std::move(cmd)));
        if (!r || !r->status.success()) return std::nullopt;
        return text::trimmed(text::lossy_utf8(r->out));
    }
    static bool has_tmux_session(const std::string& session) {
        return tmux_try({"has-session", "-t", "=" + session}).has_value();
    }
    // The windows of a tmux session; empty when there is no such session.
    static std::vector<WindowInfo> windows(const std::string& session) {
        auto out = tmux_try({"list-windows", "-t", "=" + session + ":", "-F", "#{window_id}\t#{window_name}"});
        std::vector<WindowInfo> list;
        if (!out) return list;
        for (auto line : text::lines(*out)) {
            auto tab = line.find('\t');
            if (tab != std::string_view::npos)
                list.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
        }
        return list;
    }
    static std::vector<std::string> window_names(const std::string& session) {
        std::vector<std::string> names;
        for (const auto& w : windows(session)) names.push_back(w.name);
        return names;
    }
    // Pane ids of a window.
    static std::vector<std::string> panes(const std::string& window) {
        auto out = tmux_try({"list-panes", "-t", window, "-F", "#{pane_id}"});
        std::vector<std::string> ids;
        if (!out) return ids;
        for (auto line : text::lines(*out)) ids.emplace_back(line);
        return ids;
    }
    static std::vector<std::string> all_panes() {
        auto out = tmux_try({"list-panes", "-a", "-F", "#{pane_id}"});
        std::vector<std::string> ids;
        if (!out) return ids;
        for (auto line : text::lines(*out)) ids.emplace_back(line);
        return ids;
    }

    // Worktree directories git knows for a repository, main one first.
    static std::vector<fs::path> worktrees(const fs::path& repo) {
        std::vector<fs::path> out;
        const std::string listing = git_ok(repo, {"worktree", "list", "--porcelain"});
        for (auto line : text::lines(listing))
            if (line.starts_with("worktree ")) out.emplace_back(std::string(line.substr(9)));
        return out;
    }
    static std::set<std::string> branches(const fs::path& repo) {
        std::set<std::string> out;
        const std::string listing = git_ok(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads"});
        for (auto line : text::lines(listing))
            out.emplace(line);
        return out;
    }
    // What the sandbox root holds (repositories, origins, worktrees).
    std::set<std::string> sandbox_entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(sandbox_.root())) out.insert(e.path().filename().string());
        return out;
    }
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

}  // namespace skiv::test
