#include "window/event_batch.hpp"

#include "util/json_write.hpp"

namespace skiv::window {

bool EventBatch::add(std::string event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(std::move(event), std::move(payload_json));
    return pending_.size() == 1;
}

std::string EventBatch::take_script() {
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    if (batch.empty()) return {};
    // Names and payloads go into the script as string literals: nothing in
    // them can end the literal, and each payload is parsed as JSON in the
    // page. (A call with GVariant arguments,
    // webkit_web_view_call_async_javascript_function, leaked about 880 bytes
    // per call in WebKitGTK 2.50.)
    std::size_t size = 64;
    for (const auto& [event, payload] : batch) size += event.size() + payload.size() + 8;
    std::string script;
    script.reserve(size);
    script += "void window.__SKIV_BRIDGE__?.deliver([";
    bool first = true;
    for (const auto& [event, payload] : batch) {
        if (!first) script += ',';
        first = false;
        json::escape_for_script_into(script, event);
        script += ',';
        json::escape_for_script_into(script, payload);
    }
    script += "])";
    return script;
}

std::chrono::milliseconds delivery_delay(std::chrono::steady_clock::time_point last,
                                         std::chrono::steady_clock::time_point now) {
    auto due = last + kDeliveryPeriod;
    if (due <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

}  // namespace skiv::window
