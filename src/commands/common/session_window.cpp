/*
 * Looks a session up by name in a loaded state, then resolves its tmux window; the first step that
 * fails ends the lookup with its error.
 */
#include "commands/common/session_window.hpp"

#include <utility>

#include "infra/tmux/resolve.hpp"

namespace skiv::commands {

namespace asio = boost::asio;

Result<const Session*> find_session(const WorkspaceState& state, std::string_view name) {
    const Session* found = state.find_session_by_name(name);
    if (!found) return SkivError::session_not_found(std::string(name)).refused(SkivError::Refusal::NotFound);
    return found;
}

asio::awaitable<Result<std::string>> window_of(const WorkspaceState& state, const Session& session) {
    co_return co_await tmux::session_window(state.tmux_session_name, session.name, session.tmux_window);
}

// `state` is held by reference across the suspension, so it must outlive the awaited call; the
// result carries its own copy of the session.
asio::awaitable<Result<SessionWindow>> find_session_window(const WorkspaceState& state, std::string name) {
    SKIV_CO_TRY(const Session* found, find_session(state, name));
    SessionWindow out{*found, {}};
    SKIV_CO_TRY(out.window, co_await window_of(state, out.session));
    co_return out;
}

}  // namespace skiv::commands
