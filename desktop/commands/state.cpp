// The state commands: get_workspace_state and refresh_state.
#include "commands/state.hpp"

#include <string>

#include "workspaces/holders.hpp"
#include "workspaces/state_event.hpp"

namespace skiv::desktop::commands {

Reply get_workspace_state(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    auto registry = co_await holders->workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    // A snapshot: state polling must still see this version as new.
    SKIV_CO_TRY(WorkspaceState state, entry->state.load_snapshot());
    co_return state_text(state);
}

Reply refresh_state(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    auto registry = co_await holders->workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    // Recorded as loaded, so state polling does not send this version again.
    SKIV_CO_TRY(WorkspaceState state, entry->state.load());
    SKIV_CO_TRY(std::string text, state_text(state));
    emit_workspace_state_text(holders->app, id, text);
    co_return text;
}

Reply get_attention(std::shared_ptr<Holders> holders, Args) {
    co_return attention::reports_json(*holders->attention);
}

}  // namespace skiv::desktop::commands
