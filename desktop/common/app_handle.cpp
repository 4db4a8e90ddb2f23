// Sending an event to the windows, the one place a refused emission is logged.
#include "common/app_handle.hpp"

#include <exception>
#include <utility>

#include "common/constants.hpp"
#include "util/log.hpp"

namespace skiv::desktop {

void send_event(const AppHandle& app, std::string_view event, std::string payload_json) {
    if (!app.emit) return;
    try {
        app.emit(std::string(event), std::move(payload_json));
    } catch (const std::exception& e) {
        log::warn(kLogEvents, "event not sent", {{"event", std::string(event)}, {"error", e.what()}});
    } catch (...) {
        log::warn(kLogEvents, "event not sent", {{"event", std::string(event)}, {"error", "unknown error"}});
    }
}

}  // namespace skiv::desktop
