#pragma once
// Bodies of the state commands.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "error/result.hpp"

namespace skiv::desktop::commands {

// workspaceId -> the state as the file holds it; records nothing, sends nothing.
Reply get_workspace_state(std::shared_ptr<Holders> holders, Args args);
// workspaceId -> the state; records the version loaded for state polling and
// sends it as workspace-state-changed.
Reply refresh_state(std::shared_ptr<Holders> holders, Args args);
// -> what the attention monitor last reported for each workspace, as the
// attention-changed payloads that carried it; sends nothing.
Reply get_attention(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
