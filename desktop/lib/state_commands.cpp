#include "lib/state_commands.hpp"

#include <string>

#include "lib/holders.hpp"
#include "lib/state_event.hpp"

namespace skiv::desktop::commands {

boost::asio::awaitable<Result<nlohmann::json>> get_workspace_state(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    auto registry = co_await holders->workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    // A snapshot: state polling must still see this version as new.
    SKIV_CO_TRY(WorkspaceState state, entry->state.load_snapshot());
    co_return state_value(state);
}

boost::asio::awaitable<Result<nlohmann::json>> refresh_state(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    auto registry = co_await holders->workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    // Recorded as loaded, so state polling does not send this version again.
    SKIV_CO_TRY(WorkspaceState state, entry->state.load());
    SKIV_CO_TRY(nlohmann::json value, state_value(state));
    emit_workspace_state_value(holders->app, id, value);
    co_return value;
}

}  // namespace skiv::desktop::commands
