// The agent commands: spawn_agent, kill_agent, open_shell and resume_agent.
#include "commands/agents.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/agent_progress.hpp"
#include "commands/common/agent_program.hpp"
#include "commands/kill/kill_agent.hpp"
#include "commands/sessions.hpp"
#include "commands/spawn/spawn_agent.hpp"
#include "common/constants.hpp"
#include "config/load_config.hpp"
#include "infra/claude/headless_runner.hpp"
#include "infra/claude/json_output.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/resolve.hpp"
#include "util/log.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace spawn = skiv::commands::spawn;

namespace {

// Starts, stops and resumes agents, and keeps their records in the workspace's state file in step.
// The commands work on a snapshot or a root path obtained through the registry, do the slow tmux
// and process work afterwards, and write through StateManager::update_async, whose callback edits
// the current state rather than the snapshot. spawn_agent and resume_agent reply while the run
// goes on: a channel carries its events to a detached forwarder. For a resumed run, run_resumed
// also records the pid and the final outcome.
constexpr std::string_view kDefaultResumePrompt = "Continue where you left off.";

// The agent whose id, written lower-case hyphenated, is exactly `id`.
const Agent* agent_by_text(const WorkspaceState& state, std::string_view id) {
    // The result points into `state` and is valid only as long as that copy, so callers copy what
    // they need. An id in another spelling, such as upper case, is not found.
    for (const Agent& a : state.agents)
        if (a.id.to_string() == id) return &a;
    return nullptr;
}

// The number after "shell-": ASCII digits after at most one "+", within u32.
std::optional<std::uint64_t> shell_number(std::string_view name) {
    if (!name.starts_with("shell-")) return std::nullopt;
    std::string_view rest = name.substr(6);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint32_t n = 0;
    // from_chars accepts no "+", which is why one is removed above. It may also stop early, hence
    // the check of `end`: "shell-+7" gives 7, while "shell-7a" and "shell-4294967296" give
    // nothing.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return n;
}

}  // namespace

// Takes one more than the highest number among this session's shells and does not fill gaps:
// "shell-1", "shell-4" and "build" lead to "shell-5", and no numbered shell leads to "shell-1".
// The sum is done in 64 bits, so the largest u32 does not wrap to 0.
std::string default_shell_name(const WorkspaceState& state, const Uuid& session_id) {
    std::uint64_t highest = 0;
    for (const Agent& a : state.agents) {
        if (a.parent_session != session_id || a.mode != AgentMode::Shell) continue;
        if (auto n = shell_number(a.name)) highest = std::max(highest, *n);
    }
    return "shell-" + std::to_string(highest + 1);
}

// Drives one resumed run from start to recorded outcome. It is spawned detached, so it takes its
// arguments by value and has no caller to return an error to.
asio::awaitable<void> run_resumed(ResumeRun run, claude::EventSender events) {
    claude::HeadlessRequest request;
    request.claude_command = run.command;
    request.prompt = run.prompt;
    request.working_dir = run.worktree;
    request.resume = run.session_id;
    request.permission_mode = "auto";
    request.extra_args = run.extra_args;
    // Marks the process as this agent's, so kill_agent may stop it.
    request.agent_id = run.agent_id.to_string();

    StateManager store(run.root);
    const Uuid id = run.agent_id;
    // Capturing `store` by reference works because this coroutine's frame owns it and stays
    // suspended until the run returns.
    claude::OnStarted started = [&store, id](pid_t pid) -> asio::awaitable<void> {
        auto record_pid = [&](WorkspaceState& state) -> Result<void> {
            // The agent may have been removed since the run was requested; then there is no record
            // to hold the pid. A failed save is ignored too, so that it does not end the run.
            if (Agent* a = state.find_agent_by_id_mut(id)) a->pid = static_cast<std::uint32_t>(pid);
            return {};
        };
        (void)co_await store.update_async(record_pid);
    };
    auto outcome = co_await claude::run_headless_streaming(std::move(request), std::move(events), std::move(started));

    auto record = [&](WorkspaceState& state) -> Result<void> {
        Agent* a = state.find_agent_by_id_mut(id);
        if (!a) return {};  // killed meanwhile: saved unchanged
        // That process is gone; its number may be reused.
        a->pid.reset();
        // A failed run is recorded as well, with the error's text in its status, so the agent does
        // not stay Running. Both outcomes get a completion time.
        if (outcome.ok()) {
            a->status = AgentStatus::Completed;
            a->result = claude::to_agent_result(*outcome);
        } else {
            a->status = AgentStatus::failed(outcome.error().text());
        }
        a->completed_at = Instant::now();
        return {};
    };
    auto saved = co_await store.update_async(record);
    if (!saved.ok())
        log::warn(kLogCommands, "resumed run's outcome not recorded",
                  {{"agent", id.to_string()}, {"error", saved.error().text()}});
}

namespace commands {

Reply spawn_agent(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, id));
    // The configuration is loaded before anything is launched, so an unreadable one ends the
    // command with no agent started.
    SKIV_CO_TRY(MergedConfig config, load_config(root));

    spawn::SpawnParams params;
    params.prompt = args.text("prompt");
    params.session_name = args.opt_text("sessionName");
    params.template_name = args.opt_text("template");
    params.name = args.opt_text("name");
    params.interactive = args.flag("interactive");

    auto ex = co_await asio::this_coro::executor;
    // Made before execute, because the run gets the sending half. Events sent before the forwarder
    // starts wait in the channel, up to its capacity.
    auto [tx, rx] = make_channel<spawn::AgentStreamProgress>(ex, spawn::kRunChannelCapacity);
    SKIV_CO_TRY(std::string agent_id, co_await spawn::execute(config, root, std::move(params), std::move(tx)));

    // Done before the forwarder is spawned, so the new state is announced ahead of the agent's
    // first progress event.
    co_await reload_and_announce(holders, id);
    asio::co_spawn(ex, forward_spawn_progress(holders, id, std::move(rx)), asio::detached);
    co_return json_text(agent_id);
}

Reply kill_agent(std::shared_ptr<Holders> holders, Args args) {
    const std::string& agent_id = args.text("agentId");
    fs::path root;
    WorkspaceState state;
    {
        // Only the lookup and the load: tmux, the process and the state
        // file's lock are waited for without the registry.
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, args.text("workspaceId")));
        SKIV_CO_TRY(WorkspaceState loaded, entry->state.load_snapshot());
        // `entry` belongs to the registry and must not be used once the lock is released, so the
        // state and the root are taken out here.
        state = std::move(loaded);
        root = entry->root;
    }
    const Agent* found = agent_by_text(state, agent_id);
    if (!found) co_return SkivError::agent_not_found(agent_id);
    const Agent agent = *found;

    // After one command times out the rest are not tried.
    const TmuxController tmux;
    // The session may be missing from the state. Its name is then empty and the window lookup is
    // skipped, but the agent can still be removed.
    const Session* session = state.find_session_by_id(agent.parent_session);
    const std::string session_name = session ? session->name : std::string();
    if (agent.tmux_pane) {
        // Stays false for agents that are not shells, for a shell without its own window, and when
        // the lookup or the kill fails; in all these cases the single pane is tried instead.
        bool window_killed = false;
        if (agent.mode == AgentMode::Shell && session) {
            // A shell with a window of its own goes with its window.
            auto window = co_await tmux::shell_window(state.tmux_session_name, session_name, agent.name, tmux);
            // Two checks are needed: the lookup can fail, and it can succeed without finding a
            // window.
            if (window.ok() && *window) window_killed = (co_await tmux.kill_window(**window)).ok();
        }
        // Only while the recorded pane is still one of the session's.
        if (!window_killed)
            co_await skiv::commands::kill::kill_agent_pane(state.tmux_session_name, session_name, agent, tmux);
    }
    // Only a process proven to be this agent's run gets the signal.
    skiv::commands::kill::stop_agent_process(agent);

    // Erasing by id from the current state keeps agents that were added or changed since the
    // snapshot was taken. The tmux results are not consulted, so a pane that is already gone does
    // not keep the record alive.
    auto remove = [&](WorkspaceState& fresh) -> Result<void> {
        std::erase_if(fresh.agents, [&](const Agent& a) { return a.id == agent.id; });
        return {};
    };
    const StateManager store(root);
    SKIV_CO_TRY_VOID(co_await store.update_async(remove));
    co_return std::string(kNull);
}

Reply open_shell(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    const std::string& session_name = args.text("sessionName");
    WorkspaceState state;
    fs::path root;
    {
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
        SKIV_CO_TRY(WorkspaceState loaded, entry->state.load_snapshot());
        state = std::move(loaded);
        root = entry->root;
    }
    const Session* found = state.find_session_by_name(session_name);
    if (!found) co_return SkivError::session_not_found(session_name);
    const Session session = *found;

    const std::string dir = skiv::commands::dir_arg(session.worktree_path);
    // An explicit name is used as given; otherwise the number comes from the snapshot's shells of
    // this session.
    const std::string name = args.opt_text("name").value_or(default_shell_name(state, session.id));
    const std::string window_name = tmux::shell_window_name(session.name, name);

    const TmuxController tmux;
    auto window = co_await tmux.create_window(state.tmux_session_name, window_name, dir);
    if (!window.ok()) co_return SkivError::other("Failed to create shell window: " + window.error().text());
    // Addressed by the id tmux just gave, never by name.
    (void)co_await tmux.disable_auto_rename_for(*window);
    auto first = co_await tmux.first_pane_id(*window);
    // The window exists by now, so a failed pane lookup does not fail the command: the shell is
    // recorded, and answered, with an empty pane id.
    std::string pane = first.ok() ? *first : std::string();

    Agent shell =
        Agent::create(session.id, name, AgentMode::Shell, "", session.worktree_path, StateManager(root).agents_dir());
    shell.status = AgentStatus::Running;
    shell.tmux_pane = pane;

    // Not recorded when the tab was closed meanwhile.
    SKIV_CO_TRY_VOID(co_await workspace_root(holders, id));
    // Appends to the current state, so changes saved while tmux was working are kept.
    auto append = [&](WorkspaceState& fresh) -> Result<void> {
        fresh.agents.push_back(shell);
        return {};
    };
    const StateManager store(root);
    SKIV_CO_TRY_VOID(co_await store.update_async(append));
    co_return json_text(pane);
}

Reply resume_agent(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    const std::string& agent_text = args.text("agentId");
    ResumeRun run;
    {
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
        SKIV_CO_TRY(WorkspaceState state, entry->state.load_snapshot());
        const Agent* agent = agent_by_text(state, agent_text);
        if (!agent) co_return SkivError::agent_not_found(agent_text);
        // The id is stored when a spawned run reports it in a system event; without one there is
        // no conversation to continue.
        if (!agent->claude_session_id) co_return SkivError::other("Agent has no session ID to resume");
        // `agent` points into `state`, which ends with this block, so all that the run needs is
        // copied into `run`.
        run.session_id = *agent->claude_session_id;
        run.worktree = agent->worktree_path;
        run.agent_id = agent->id;
        run.root = entry->root;
    }
    // Settings first: when they cannot be read, no run starts and the agent
    // must not be left recorded as running.
    SKIV_CO_TRY(MergedConfig config, load_config(run.root));
    run.command = skiv::commands::agent_command(config);
    run.extra_args = config.global.session_command_args;

    const Uuid agent_id = run.agent_id;
    auto mark_running = [agent_id](WorkspaceState& fresh) -> Result<void> {
        // Looked up again because the agent can be killed between the snapshot and this update.
        // The old result and completion time are cleared so that a running agent does not show
        // those of its previous run.
        Agent* a = fresh.find_agent_by_id_mut(agent_id);
        if (!a) return SkivError::agent_not_found(agent_id.to_string());
        a->status = AgentStatus::Running;
        a->result.reset();
        a->completed_at.reset();
        return {};
    };
    const StateManager store(run.root);
    auto marked = co_await store.update_async(mark_running);
    // A vanished agent ends the command, answered with the id as the caller wrote it. Any other
    // failure is only logged and the run starts anyway; run_resumed sets the status again at the
    // end.
    if (!marked.ok()) {
        if (marked.error().kind() == SkivError::Kind::AgentNotFound) co_return SkivError::agent_not_found(agent_text);
        log::warn(kLogCommands, "resumed agent not marked running", {{"error", marked.error().text()}});
    }
    run.prompt = args.opt_text("prompt").value_or(std::string(kDefaultResumePrompt));

    // Announces the Running status before either coroutine below is spawned, and so before any
    // progress of this run.
    co_await reload_and_announce(holders, id);
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<claude::ClaudeStreamEvent>(ex, spawn::kRunChannelCapacity);
    // `run` and the sending half move into the run, while the forwarder gets the receiving half.
    // Both are detached, so the reply does not wait for the run to end.
    asio::co_spawn(ex, run_resumed(std::move(run), std::move(tx)), asio::detached);
    asio::co_spawn(ex, forward_resume_progress(holders, id, agent_text, std::move(rx)), asio::detached);
    co_return std::string(kNull);
}

}  // namespace commands
}  // namespace skiv::desktop
