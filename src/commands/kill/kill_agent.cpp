#include "commands/kill/kill_agent.hpp"

#include <signal.h>

#include <utility>

#include "infra/claude/headless_runner.hpp"
#include "infra/process/process.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/resolve.hpp"

namespace skiv::commands::kill {

namespace asio = boost::asio;

asio::awaitable<void> kill_agent_pane(std::string tmux_session, std::string session_name, Agent agent,
                                      TmuxController tmux) {
    if (!agent.tmux_pane) co_return;
    auto pane = co_await tmux::agent_pane(std::move(tmux_session), std::move(session_name), *agent.tmux_pane, tmux);
    if (pane) (void)co_await tmux.kill_pane(*pane);
}

void stop_agent_process(const Agent& agent) {
    if (!agent.pid) return;
    // A recorded id can outlive its run (a server that ended first never
    // clears it) and name an unrelated process by now: only the agent's own
    // run, which carries its id in its environment, gets the signal, and its
    // process group with it (the shell form's sh does not exec the agent program).
    (void)proc::signal_marked(*agent.pid, claude::agent_env_entry(agent.id.to_string()), SIGTERM);
}

asio::awaitable<Result<void>> kill_agent(std::filesystem::path root, Uuid id, std::string message) {
    auto not_found = [&] { return SkivError::agent_not_found(id.to_string()).refused(SkivError::Refusal::NotFound); };
    StateManager store(root);
    SKIV_CO_TRY(WorkspaceState state, store.load_snapshot());
    const Agent* found = state.find_agent_by_id(id);
    if (!found) co_return not_found();
    const Agent agent = *found;

    std::string session_name;
    if (const Session* session = state.find_session_by_id(agent.parent_session)) session_name = session->name;
    co_await kill_agent_pane(state.tmux_session_name, session_name, agent);
    stop_agent_process(agent);

    auto mark = [&](WorkspaceState& fresh) -> Result<void> {
        Agent* a = fresh.find_agent_by_id_mut(id);
        if (!a) return not_found();
        a->status = AgentStatus::failed(message);
        a->completed_at = Instant::now();
        return {};
    };
    co_return co_await store.update_async(mark);
}

}  // namespace skiv::commands::kill
