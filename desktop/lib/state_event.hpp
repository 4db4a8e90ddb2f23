#pragma once
// The event workspace-state-changed and the state's JSON form in events and
// command answers.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"
#include "lib/app_handle.hpp"

namespace skiv::desktop {

inline constexpr std::string_view kWorkspaceStateChanged = "workspace-state-changed";

// The state as the state file writes it.
Result<nlohmann::json> state_value(const WorkspaceState& state);

// {"workspace_id": id, "state": state}.
nlohmann::json workspace_state_event(std::string workspace_id, nlohmann::json state);

// Sends workspace-state-changed to every window; a failure to send is
// dropped, as is a state that cannot be written as JSON.
void emit_workspace_state(const AppHandle& app, const std::string& workspace_id, const WorkspaceState& state);
// The same for a state already in its JSON form.
void emit_workspace_state_value(const AppHandle& app, const std::string& workspace_id, nlohmann::json state);

}  // namespace skiv::desktop
