#pragma once
// What command bodies and background tasks ask of the window layer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace skiv::desktop {

// What command bodies and background tasks ask of the window layer; callable from any thread.
struct AppHandle {
    // To every window; the payload is rendered JSON, so records keep their key order.
    std::function<void(std::string event, std::string payload_json)> emit;
    std::function<std::optional<std::string>(std::string title)> set_title;        // main window; error text or nullopt
};

// Sends `event` to every window through `app`. A handle without a window sends
// nothing; a refused emission is logged and goes no further, since a sender
// has nothing to undo.
void send_event(const AppHandle& app, std::string_view event, std::string payload_json);

}  // namespace skiv::desktop
