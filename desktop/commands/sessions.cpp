// The session commands, create_session and kill_session, and the reload after them.
#include "commands/sessions.hpp"

#include <filesystem>
#include <utility>

#include "commands/kill/kill_session.hpp"
#include "commands/new/new_session.hpp"
#include "config/load_config.hpp"
#include "workspaces/holders.hpp"
#include "workspaces/state_event.hpp"

namespace skiv::desktop {

namespace fs = std::filesystem;

boost::asio::awaitable<void> reload_and_announce(std::shared_ptr<Holders> holders, std::string workspace_id) {
    auto registry = co_await holders->workspaces->lock();
    auto entry = get_entry_inner(*registry, workspace_id);
    if (!entry.ok()) co_return;  // its tab was closed meanwhile
    auto state = (*entry)->state.load();
    if (!state.ok()) co_return;
    emit_workspace_state(holders->app, workspace_id, *state);
}

boost::asio::awaitable<Result<fs::path>> workspace_root(std::shared_ptr<Holders> holders, std::string id) {
    auto registry = co_await holders->workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    co_return entry->root;
}

namespace commands {

Reply create_session(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, id));
    SKIV_CO_TRY(MergedConfig config, load_config(root));
    // No base, no prompt, never headless: the agent program starts
    // interactively in the session's window.
    SKIV_CO_TRY_VOID(co_await skiv::commands::new_session::execute(
        args.text("name"), args.opt_text("branch"), std::nullopt, args.opt_text("template"),
        args.opt_text("systemPrompt"), std::nullopt, root, config, false));
    co_await reload_and_announce(holders, id);
    co_return std::string(kNull);
}

Reply kill_session(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    const std::string& name = args.text("name");
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, id));
    // Read for its failure only: a broken settings file stops the kill here
    // as it stops every other command.
    SKIV_CO_TRY_VOID(load_config(root));
    auto killed = co_await skiv::commands::kill::execute(name, args.flag("force"), args.flag("deleteBranch"), root);
    // Without force an active session stays (the engine logs why), and the
    // window still gets the state.
    if (!killed.ok() && killed.error().refusal() != SkivError::Refusal::Active) co_return std::move(killed).error();
    co_await reload_and_announce(holders, id);
    co_return std::string(kNull);
}

}  // namespace commands
}  // namespace skiv::desktop
