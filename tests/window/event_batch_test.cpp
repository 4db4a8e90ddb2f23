// Events reach the page in batches: whatever is pending when a delivery is
// made goes in one script, every event in the order it was sent.

#include "window/event_batch.hpp"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace skiv::window {
namespace {

using namespace std::chrono_literals;

// The events a script hands to the page, as [name, payload JSON] pairs.
std::vector<std::pair<std::string, std::string>> events_of(const std::string& script) {
    // The script has to be a single call: this head, one JSON array, then the closing parenthesis.
    // The optional chaining makes the call do nothing on a page where the bridge is not defined.
    const std::string head = "void window.__SKIV_BRIDGE__?.deliver(";
    EXPECT_EQ(script.rfind(head, 0), 0u) << script;
    EXPECT_EQ(script.back(), ')');
    auto list = nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 1));
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_EQ(list.size() % 2, 0u);
    // Names and payloads alternate in one flat array, so ["a","1","b","2"] becomes two pairs. Each
    // payload must be a string holding JSON text, since converting any other JSON value to
    // std::string throws.
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) out.emplace_back(list[i], list[i + 1]);
    return out;
}

// The senders race, so the order between different names is not fixed; what is checked is that
// each name's own events stay in order.
TEST(EventBatch, EveryPendingEventOfEveryPaneGoesInOneScriptInTheOrderSent) {
    EventBatch batch;
    EXPECT_EQ(batch.take_script(), "");
    // Relays of several panes and the state's events, each from a thread of
    // its own, as the runtime sends them.
    const std::vector<std::string> names{"terminal-output-pane1", "terminal-output-pane2", "terminal-size-pane1",
                                         "workspace-state-changed", "attention-changed"};
    constexpr int kEach = 400;
    std::vector<std::thread> senders;
    for (const auto& name : names)
        senders.emplace_back([&batch, name] {
            // The text mixes a control character, a quote, "<" and U+2028, so it comes back equal
            // only if the escaping survives both the payload's JSON and the script's.
            for (int i = 0; i < kEach; ++i)
                batch.add(name, nlohmann::json{{"n", i}, {"text", "\x1b[0m<\u2028\"" + name}}.dump());
        });
    // Joining first means all 5 * 400 = 2000 events are pending before the one script is taken.
    for (auto& t : senders) t.join();

    auto events = events_of(batch.take_script());
    ASSERT_EQ(events.size(), names.size() * kEach);
    std::map<std::string, int> next;
    for (const auto& [name, payload] : events) {
        auto value = nlohmann::json::parse(payload);
        // A name's counter starts at 0 on first use, so a lost, repeated or reordered event shows
        // up as a mismatch.
        EXPECT_EQ(value["n"], next[name]++) << name;
        EXPECT_EQ(value["text"], "\x1b[0m<\u2028\"" + name);
    }
    for (const auto& name : names) EXPECT_EQ(next[name], kEach) << name;
    EXPECT_EQ(batch.take_script(), "") << "a delivery takes what it carried";
}

TEST(EventBatch, OnlyTheFirstEventPendingAsksForADelivery) {
    EventBatch batch;
    EXPECT_TRUE(batch.add("a", "1"));
    EXPECT_FALSE(batch.add("b", "2"));
    EXPECT_FALSE(batch.add("a", "3"));
    auto events = events_of(batch.take_script());
    // The two "a" events stay separate, on either side of "b": events of one name are not merged.
    std::vector<std::pair<std::string, std::string>> want{{"a", "1"}, {"b", "2"}, {"a", "3"}};
    EXPECT_EQ(events, want);
    EXPECT_TRUE(batch.add("a", "4")) << "after a delivery the next event asks again";
    EXPECT_EQ(events_of(batch.take_script()), (std::vector<std::pair<std::string, std::string>>{{"a", "4"}}));
}

TEST(EventBatch, ADeliveryWaitsOnlyForTheRestOfThePeriodSinceTheLast) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        // A part of a millisecond left over rounds up: with a 50 ms period, 49.5 ms elapsed leaves
        // 0.5 ms, which becomes a wait of 1 ms.
        std::chrono::steady_clock::duration since_last;
        std::chrono::milliseconds wait;
    } cases[] = {
        {0ms, kDeliveryPeriod},
        {10ms, kDeliveryPeriod - 10ms},
        {kDeliveryPeriod, 0ms},
        {kDeliveryPeriod + 1ms, 0ms},
        {1h, 0ms},
        {std::chrono::microseconds(49'500), 1ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(delivery_delay(now - c.since_last, now), c.wait)
            << std::chrono::duration_cast<std::chrono::microseconds>(c.since_last).count() << " us";
    // The clock's epoch stands in for a last delivery that never happened.
    EXPECT_EQ(delivery_delay(std::chrono::steady_clock::time_point{}, now), 0ms) << "the first delivery";
}

}  // namespace
}  // namespace skiv::window
