#pragma once
// Bodies of the settings and template commands.

#include <memory>

#include "commands/table.hpp"

namespace skiv::desktop::commands {

// -> GlobalConfig as JSON, every key in the record's order.
Reply get_global_config(std::shared_ptr<Holders> holders, Args args);
// config -> null; creates the global settings directory when missing.
Reply save_global_config(std::shared_ptr<Holders> holders, Args args);
// workspaceId -> WorkspaceConfig as JSON; the global file must read too.
Reply get_workspace_config(std::shared_ptr<Holders> holders, Args args);
// workspaceId, config -> null; the workspace's .skiv must exist.
Reply save_workspace_config(std::shared_ptr<Holders> holders, Args args);
// workspaceId -> [{"name", "description", "mode"}...] in search order, then
// the built-ins not overridden.
Reply list_templates(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
