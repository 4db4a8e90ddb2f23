// A tmux server that does not answer (stopped with SIGSTOP): every way the
// core reaches tmux fails within its time limit, the control client is
// replaced, and all of it works again once the server goes on.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infra/tmux/control.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/runner.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "support/stopped_tmux.hpp"
#include "support/tmux_server.hpp"

namespace skiv::tmux {
namespace {

using namespace std::chrono_literals;
using test::run_sync;

// The error text of a failed call, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
    return r.ok() ? std::string("ok") : r.error().text();
}

// Runs `call` on a thread of its own; its outcome, or nullopt when it has
// not answered within `wait` (it is then left to finish on its own).
std::optional<std::string> answered_within(std::function<std::string()> call, std::chrono::seconds wait) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([call = std::move(call), answer] { answer->set_value(call()); }).detach();
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST(StoppedServer, EveryWayToTmuxFailsWithinItsLimitAndWorksAgainAfterwards) {
    test::TmuxServer server;
    const std::string pane = server.tmux({"new-session", "-d", "-s", "a", "-P", "-F", "#{pane_id}"});
    // The control client is attached before the server stops: its commands
    // are the ones that never came back.
    ASSERT_TRUE(test::eventually([] {
        auto r = run_sync(control::run({"display-message", "-p", "#{session_name}"}));
        return r.ok() && r->out == "a\n" && control::stats().current_pid != -1;
    }));
    const pid_t first_client = control::stats().current_pid;
    const long timeouts_before = control::stats().timeouts;

    test::TmuxTimeLimit limit(500ms);
    test::StoppedTmux stopped(server);
    struct Case {
        const char* name;
        std::function<std::string()> call;
    };
    const std::vector<Case> cases = {
        {"control client", [&] { return outcome(run_sync(control::run({"display-message", "-p", "-t", pane, "x"}))); }},
        {"control client, replaced",
         [&] { return outcome(run_sync(control::run({"send-keys", "-t", pane, "-H", "61"}))); }},
        {"run_tmux", [] { return outcome(run_sync(run_tmux({"set-option", "-g", "status", "off"}))); }},
        {"run_tmux_output", [] { return outcome(run_sync(run_tmux_output({"list-panes", "-a"}))); }},
        {"run_tmux_once", [] { return outcome(run_sync(run_tmux_once({"list-sessions"}))); }},
        {"controller series", [] {
             // One limit for the series: after the first timeout the rest fail at once.
             const TmuxController tmux;
             auto exists = run_sync(tmux.session_exists("a"));
             auto made = run_sync(tmux.create_window("a", "w", "/"));
             return outcome(exists) + " / " + outcome(made);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = answered_within(c.call, 10s);
        ASSERT_TRUE(answer.has_value()) << "no answer from a stopped tmux";
        EXPECT_NE(answer->find("timed out after 500 ms: "), std::string::npos) << *answer;
    }
    EXPECT_GE(control::stats().timeouts, timeouts_before + 1);

    stopped.resume();
    ASSERT_TRUE(test::eventually([] {
        auto r = run_sync(control::run({"display-message", "-p", "#{session_name}"}));
        return r.ok() && r->out == "a\n" && control::stats().current_pid != -1;
    }));
    EXPECT_NE(control::stats().current_pid, first_client) << "the stuck client was kept";
    auto listed = run_sync(run_tmux_output({"list-panes", "-a", "-F", "#{pane_id}"}));
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    EXPECT_NE(listed->find(pane), std::string::npos);
}

}  // namespace
}  // namespace skiv::tmux
