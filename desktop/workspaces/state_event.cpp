// The workspace-state-changed event and the state's JSON form.
#include "workspaces/state_event.hpp"


#include "common/constants.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace skiv::desktop {

// Turns a workspace's state into compact JSON and sends it to the interface inside an event that
// names the workspace. A state object is rendered first and then takes the same path as text
// rendered by the caller.
Result<std::string> state_text(const WorkspaceState& state) { return to_compact_json(state); }

std::string workspace_state_event(std::string_view workspace_id, std::string_view state_json) {
    json::Writer w(false);
    // The keys and punctuation take 28 bytes without spaces, so 32 covers them unless the id needs
    // escapes.
    w.reserve(state_json.size() + workspace_id.size() + 32);
    w.begin_object();
    w.field("workspace_id", workspace_id);
    w.key("state");
    // Must be one complete JSON value, since it is not quoted as a string.
    w.raw(state_json);
    w.end_object();
    return w.take();
}

void emit_workspace_state(const AppHandle& app, const std::string& workspace_id, const WorkspaceState& state) {
    // Checked before rendering, so no state is serialized when nothing can receive it.
    if (!app.emit) return;
    auto text = state_text(state);
    if (!text.ok()) {
        log::warn(kLogCommands, "state not sent: cannot write it as JSON",
                  {{"workspace_id", workspace_id}, {"error", text.error().text()}});
        return;
    }
    emit_workspace_state_text(app, workspace_id, *text);
}

void emit_workspace_state_text(const AppHandle& app, const std::string& workspace_id, std::string_view state_json) {
    if (!app.emit) return;
    send_event(app, kWorkspaceStateChanged, workspace_state_event(workspace_id, state_json));
}

}  // namespace skiv::desktop
