#pragma once
// The terminal commands' tests: a private tmux server, holders whose
// events are recorded, a runtime that lives as long as the test (relays run
// on it between calls), and standard error captured to a file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace skiv::test {

// Everything written to file descriptor 2 while it lives goes to a file.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    std::string text() const {
        std::fflush(stderr);
        return read_text(path());
    }
    // How many lines hold `needle`.
    std::size_t count(const std::string& needle) const {
        std::string all = text();
        std::size_t n = 0;
        for (std::size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path path() const { return dir_.path() / "stderr.txt"; }
    TempDir dir_{"skiv-stderr"};
    int saved_ = -1;
};

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest() : holders(desktop::make_holders(app.handle())) {}
    ~TerminalTest() override {
        // Relays end before the runtime they run on.
        for (const std::string& pane : relay_panes()) run_call("disconnect_terminal", {{"paneId", pane}});
        pool.join();
    }

    std::vector<std::string> relay_panes() {
        auto held = holders->pty_bridges->lock_blocking();
        std::vector<std::string> out;
        for (auto& [pane, relay] : held->relays) out.push_back(pane);
        return out;
    }

    // A call as the window layer makes it: started at once, answered later.
    std::future<desktop::Answer> start_call(const std::string& name, nlohmann::json args) {
        auto answer = std::make_shared<std::promise<desktop::Answer>>();
        auto future = answer->get_future();
        boost::asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                              [answer](std::exception_ptr e, desktop::Answer a) {
                                  if (e) answer->set_exception(e);
                                  else answer->set_value(std::move(a));
                              });
        return future;
    }

    CallAnswer run_call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        desktop::Answer a = start_call(name, std::move(args)).get();
        return CallAnswer{a.ok, nlohmann::json::parse(a.value), a.error, a.value};
    }

    // The payloads sent under `event`, in order.
    std::vector<std::string> payloads(const std::string& event) const {
        std::vector<std::string> out;
        for (const auto& e : app.events())
            if (e.name == event) out.push_back(e.payload.get<std::string>());
        return out;
    }

    // Whether the newest payload sent under `event` holds `text`; false while
    // none was sent.
    bool last_payload_has(const std::string& event, std::string_view text) const {
        auto got = payloads(event);
        return !got.empty() && got.back().find(text) != std::string::npos;
    }

    // A new detached session running `command`, cols x rows; its pane id.
    std::string session_pane(const std::string& name, const std::string& command, int cols = 40, int rows = 6) {
        std::vector<std::string> args{"new-session", "-d", "-s", name, "-x", std::to_string(cols),
                                      "-y", std::to_string(rows), "-P", "-F", "#{pane_id}"};
        if (!command.empty()) args.push_back(command);
        return server.tmux(args);
    }

    TmuxServer server;
    RecordingApp app;
    std::shared_ptr<desktop::Holders> holders;
    boost::asio::thread_pool pool{4};
};

}  // namespace skiv::test
