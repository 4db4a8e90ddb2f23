#pragma once
// What command bodies and background tasks ask of the window layer.

#include <functional>
#include <optional>
#include <string>

namespace skiv::desktop {

// What command bodies and background tasks ask of the window layer; callable from any thread.
struct AppHandle {
    // To every window; the payload is rendered JSON, so records keep their key order.
    std::function<void(std::string event, std::string payload_json)> emit;
    std::function<std::optional<std::string>(std::string title)> set_title;        // main window; error text or nullopt
};

}  // namespace skiv::desktop
