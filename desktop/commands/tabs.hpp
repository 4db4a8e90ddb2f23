#pragma once
// Bodies of the workspace tab commands.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "error/result.hpp"

namespace skiv::desktop::commands {

// [{"id", "name", "root", "is_active"}...]: the tab order's open workspaces,
// then any open workspace the order leaves out.
Reply list_workspace_tabs(std::shared_ptr<Holders> holders, Args args);
// path -> the workspace id; the tab becomes active.
Reply open_workspace_tab(std::shared_ptr<Holders> holders, Args args);
// workspaceId -> null; refuses to close the last tab.
Reply close_workspace_tab(std::shared_ptr<Holders> holders, Args args);
// orderedIds -> null; the list becomes the tab order as given.
Reply reorder_workspace_tabs(std::shared_ptr<Holders> holders, Args args);
// workspaceId -> null.
Reply set_active_workspace(std::shared_ptr<Holders> holders, Args args);
// title -> null.
Reply set_window_title(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
