#pragma once
// What command bodies and background tasks ask of the window layer.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace skiv::desktop {

// What command bodies and background tasks ask of the window layer; callable from any thread.
struct AppHandle {
    std::function<void(std::string event, nlohmann::json payload)> emit;           // to every window
    std::function<std::optional<std::string>(std::string title)> set_title;        // main window; error text or nullopt
};

}  // namespace skiv::desktop
