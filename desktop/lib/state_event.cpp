/*
 * Turns a workspace state into JSON and hands it to the application's emit callback together with
 * the workspace id. A typed state is first written as text and parsed back, then joins the path
 * that callers with ready JSON enter directly. A failed conversion or a throwing callback ends in
 * a warning in the log, so callers learn of neither.
 */
#include "lib/state_event.hpp"

#include <exception>

#include "lib/constants.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"

namespace skiv::desktop {

Result<nlohmann::json> state_value(const WorkspaceState& state) {
    SKIV_TRY(std::string text, to_compact_json(state));
    return json::parse_value(text);
}

nlohmann::json workspace_state_event(std::string workspace_id, nlohmann::json state) {
    nlohmann::json payload = nlohmann::json::object();
    payload["workspace_id"] = std::move(workspace_id);
    payload["state"] = std::move(state);
    return payload;
}

void emit_workspace_state(const AppHandle& app, const std::string& workspace_id, const WorkspaceState& state) {
    // Tested before the conversion, so that without a callback no state is serialized for nothing.
    if (!app.emit) return;
    auto value = state_value(state);
    if (!value.ok()) {
        log::warn(kLogCommands, "state not sent: cannot write it as JSON",
                  {{"workspace_id", workspace_id}, {"error", value.error().text()}});
        return;
    }
    emit_workspace_state_value(app, workspace_id, std::move(value).value());
}

void emit_workspace_state_value(const AppHandle& app, const std::string& workspace_id, nlohmann::json state) {
    if (!app.emit) return;
    try {
        app.emit(std::string(kWorkspaceStateChanged), workspace_state_event(workspace_id, std::move(state)));
    } catch (const std::exception& e) {
        log::warn(kLogCommands, "state event not sent", {{"workspace_id", workspace_id}, {"error", e.what()}});
    }
}

}  // namespace skiv::desktop
