// send_event: the one way the backend sends an event to the windows.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/app_handle.hpp"
#include "support/log_capture.hpp"

namespace skiv::desktop {
namespace {

TEST(SendEvent, DeliversTheEventAndItsPayloadUnchanged) {
    std::vector<std::pair<std::string, std::string>> sent;
    AppHandle app;
    app.emit = [&](std::string event, std::string payload) { sent.emplace_back(std::move(event), std::move(payload)); };
    send_event(app, "attention-changed", R"({"workspace_id":"w"})");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "attention-changed");
    EXPECT_EQ(sent[0].second, R"({"workspace_id":"w"})");
}

TEST(SendEvent, WithoutAWindowSendsNothingAndLogsNothing) {
    test::LogCapture logs;
    send_event(AppHandle{}, "agent-progress", "{}");
    EXPECT_TRUE(logs.events().empty());
}

// A window that refuses the event: the sender goes on, and the refusal is
// logged once with the event's name and the reason, whatever was thrown.
TEST(SendEvent, ARefusedEventIsLoggedNotThrown) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* error;
    };
    const std::vector<Case> cases{
        {"std::exception", [] { throw std::runtime_error("no window"); }, "no window"},
        {"anything else", [] { throw 7; }, "unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        AppHandle app;
        app.emit = [&](std::string, std::string) { c.thrower(); };
        EXPECT_NO_THROW(send_event(app, "workspace-state-changed", "{}"));
        auto events = logs.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, log::Level::Warn);
        EXPECT_EQ(events[0].target, "skiv_app_lib::events");
        EXPECT_EQ(events[0].message, "event not sent");
        EXPECT_EQ(events[0].field("event"), "workspace-state-changed");
        EXPECT_EQ(events[0].field("error"), c.error);
    }
}

}  // namespace
}  // namespace skiv::desktop
