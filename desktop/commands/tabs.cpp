// The workspace tab commands: open, close, reorder and activate tabs, and the window title.
#include "commands/tabs.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/constants.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "terminals/scratch_panes.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop::commands {
namespace {

using Json = nlohmann::ordered_json;

// Reads the registry's active id, so the caller must hold the registry lock. A root is a native
// path and may hold bytes that are not UTF-8; the lossy copy is for display in JSON, while
// entry.root stays exact.
Json tab_json(const WorkspaceRegistry& registry, const WorkspaceEntry& entry) {
    Json tab = Json::object();
    tab["id"] = entry.id;
    tab["name"] = entry.name;
    tab["root"] = text::lossy_utf8(entry.root.native());
    tab["is_active"] = registry.active == entry.id;
    return tab;
}

SkivError last_tab() { return SkivError::other("Cannot close the last workspace tab"); }

// Ends the workspace's tmux session, with every agent and shell in it. A
// state that cannot be loaded leaves the session alone. tmux runs after the
// registry is let go.
boost::asio::awaitable<void> kill_workspace_session(Holders& holders, std::string workspace_id) {
    // Declared outside the block so that the name outlives the lock; the entry it is copied from
    // may be gone once the lock is released.
    std::string session;
    {
        auto registry = co_await holders.workspaces->lock();
        auto it = registry->workspaces.find(workspace_id);
        if (it == registry->workspaces.end()) co_return;
        auto state = it->second.state.load();
        if (!state.ok()) co_return;
        session = state->tmux_session_name;
    }
    // A name that gives no valid target ends the work here, before tmux is started.
    auto target = tmux::session_target(session);
    if (!target.ok()) co_return;
    std::vector<std::string> kill{"kill-session", "-t", *target};
    auto killed = co_await tmux::run_tmux(std::move(kill));
    (void)killed;  // a session already gone, or tmux failing, does not keep the tab open
}

}  // namespace

Reply list_workspace_tabs(std::shared_ptr<Holders> holders, Args) {
    auto registry = co_await holders->workspaces->lock();
    Json tabs = Json::array();
    // Ids in the order that have no open workspace are skipped. With the order [a, x, b] and a, b
    // and c open, this loop gives a, b and the next one adds c.
    for (const std::string& id : registry->tab_order) {
        auto it = registry->workspaces.find(id);
        if (it != registry->workspaces.end()) tabs.push_back(tab_json(*registry, it->second));
    }
    const auto& order = registry->tab_order;
    for (const auto& [id, entry] : registry->workspaces)
        if (std::find(order.begin(), order.end(), id) == order.end()) tabs.push_back(tab_json(*registry, entry));
    co_return json_text(tabs);
}

Reply open_workspace_tab(std::shared_ptr<Holders> holders, Args args) {
    std::string path = args.text("path");
    if (!file_io::exists(path)) co_return SkivError::other("Path does not exist: " + path);
    auto registry = co_await holders->workspaces->lock();
    auto id = registry->add_workspace(path);
    if (!id.ok()) co_return std::move(id).error();
    // Still under the lock that added the workspace, so no other command can remove it before it
    // becomes active.
    registry->activate(*id);
    co_return json_text(Json(*id));
}

Reply close_workspace_tab(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    {
        // Checked before anything is stopped, so that a refused close leaves the last tab's
        // terminals running. The block ends the lock because kill_workspace_session takes the same
        // one and would otherwise wait for it forever.
        auto registry = co_await holders->workspaces->lock();
        if (registry->workspaces.size() < 2) co_return last_tab();
    }
    co_await scratch_teardown(*holders, id);
    // Must come before remove_workspace: the session name is found through the registry entry, and
    // without the entry nothing would be killed.
    co_await kill_workspace_session(*holders, id);

    // Other commands ran between the steps: check again.
    auto registry = co_await holders->workspaces->lock();
    // Two closes started with two tabs open can both pass the first check; the first to arrive
    // here leaves one workspace, and the second then sees a size of 1 and is refused.
    if (registry->workspaces.size() < 2) co_return last_tab();
    registry->remove_workspace(id);
    log::info(kLogRegistry, "workspace tab closed", {{"id", id}});
    co_return std::string(kNull);
}

Reply reorder_workspace_tabs(std::shared_ptr<Holders> holders, Args args) {
    std::vector<std::string> ids = args.texts("orderedIds");
    auto registry = co_await holders->workspaces->lock();
    // Every id is checked before the order changes, so one unknown id leaves the old order whole.
    // Open workspaces missing from the list are accepted; list_workspace_tabs puts them at the
    // end.
    for (const std::string& id : ids)
        if (!registry->workspaces.count(id)) co_return unknown_workspace(id);
    registry->reorder(std::move(ids));
    co_return std::string(kNull);
}

Reply set_active_workspace(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    auto registry = co_await holders->workspaces->lock();
    if (!registry->activate(id)) co_return unknown_workspace(id);
    co_return std::string(kNull);
}

Reply set_window_title(std::shared_ptr<Holders> holders, Args args) {
    if (!holders->app.set_title) co_return std::string(kNull);  // no window to name
    // The result is the error text, so a value means failure and an empty optional means the title
    // was set.
    auto refused = holders->app.set_title(args.text("title"));
    if (refused) co_return SkivError::other(*refused);
    co_return std::string(kNull);
}

}  // namespace skiv::desktop::commands
