/*
 * Finds the session and its window, splits a pane off that window, and then records the pane as a
 * running Shell agent. The pane has to come first, since the record carries its id. One store
 * update enters the agent both in its session's list and among the workspace's agents.
 */
#include "commands/shell/open_shell.hpp"

#include <utility>

#include "commands/common/agent_program.hpp"
#include "commands/common/session_window.hpp"
#include "domain/agent.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"

namespace skiv::commands::shell {

boost::asio::awaitable<Result<OpenedShell>> open_shell(std::filesystem::path root, std::string session_name,
                                                       std::string name) {
    StateManager store(root);
    SKIV_CO_TRY(WorkspaceState state, store.load_snapshot());
    SKIV_CO_TRY(SessionWindow found, co_await find_session_window(state, std::move(session_name)));
    // Refers into found, which lives to the end of the call; only found.window is moved away
    // below.
    const Session& session = found.session;

    SKIV_CO_TRY(std::string pane,
                co_await TmuxController().split_pane(std::move(found.window), true, dir_arg(session.worktree_path)));

    // A shell has no prompt, hence the empty argument.
    Agent agent = Agent::create(session.id, name, AgentMode::Shell, "", session.worktree_path, store.agents_dir());
    agent.tmux_pane = pane;
    agent.status = AgentStatus::Running;

    // Recorded on the freshest state, under the store's lock.
    auto record = [&](WorkspaceState& fresh) -> Result<void> {
        if (Session* s = fresh.find_session_by_id_mut(session.id)) s->agents.push_back(agent.id);
        fresh.agents.push_back(agent);
        return {};
    };
    SKIV_CO_TRY_VOID(co_await store.update_async(record));
    co_return OpenedShell{agent.id, std::move(pane)};
}

}  // namespace skiv::commands::shell
