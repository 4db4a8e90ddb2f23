#pragma once
// The event workspace-state-changed and the state's JSON form in events and
// command answers.

#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "domain/workspace.hpp"
#include "error/result.hpp"

namespace skiv::desktop {

inline constexpr std::string_view kWorkspaceStateChanged = "workspace-state-changed";

// The state as the state file writes it, compact.
Result<std::string> state_text(const WorkspaceState& state);

// {"workspace_id": id, "state": state}, the state spliced in as rendered.
std::string workspace_state_event(std::string_view workspace_id, std::string_view state_json);

// Sends workspace-state-changed to every window; a failure to send is
// dropped, as is a state that cannot be written as JSON.
void emit_workspace_state(const AppHandle& app, const std::string& workspace_id, const WorkspaceState& state);
// The same for a state already rendered.
void emit_workspace_state_text(const AppHandle& app, const std::string& workspace_id, std::string_view state_json);

}  // namespace skiv::desktop
