/*
 * Starts an agent in a session, either typed into a new tmux pane or as a headless run in the
 * background. execute chooses the session, template and mode and fills the Agent. An interactive
 * agent is started first and recorded afterwards; a headless one is recorded first, because
 * run_task later finds that record by id to add the process id and the outcome. Both ways return
 * the agent's id, for a headless agent while the run may still be going. Its stream events pass
 * through forward to the caller's progress channel when one is connected.
 */
#include "commands/spawn/spawn_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/common/agent_program.hpp"
#include "commands/common/session_window.hpp"
#include "domain/template.hpp"
#include "infra/claude/command_line.hpp"
#include "infra/claude/headless_runner.hpp"
#include "infra/claude/json_output.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"

namespace skiv::commands::spawn {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "skiv::commands::spawn";

// The session asked for, or the newest Creating/Active one (the last in the
// file among equals).
Result<Session> choose_session(const WorkspaceState& state, const std::optional<std::string>& name) {
    // A session asked for by name is not limited to the active ones here; only the default choice
    // below is.
    if (name) {
        SKIV_TRY(const Session* s, find_session(state, *name));
        return *s;
    }
    const Session* best = nullptr;
    // The >= lets a later entry win a tie: with creation times 10, 20, 20 the third session is
    // chosen.
    for (const Session* s : state.active_sessions())
        if (!best || s->created_at >= best->created_at) best = s;
    if (!best) return SkivError::other("No active sessions found").refused(SkivError::Refusal::NotFound);
    return *best;
}

SkivError invalid(SkivError e) { return std::move(e).refused(SkivError::Refusal::InvalidInput); }

// Writes the agent and its entry in the session's list in one update, so the two appear together.
asio::awaitable<Result<void>> record_agent(const StateManager& store, const Agent& agent) {
    auto apply = [&](WorkspaceState& fresh) -> Result<void> {
        fresh.agents.push_back(agent);
        if (Session* s = fresh.find_session_by_id_mut(agent.parent_session)) s->agents.push_back(agent.id);
        return {};
    };
    co_return co_await store.update_async(apply);
}

// Records how a headless run ended. A record that is no longer Running (the
// agent was killed meanwhile) keeps its status; the process id is dropped
// either way, since that process is gone and the number may be reused.
asio::awaitable<void> record_outcome(fs::path root, Uuid id, std::optional<AgentStatus> status,
                                     std::optional<AgentResult> result) {
    // A store of its own, because this runs in a detached task after execute and its store may be
    // gone.
    const StateManager store(root);
    auto apply = [&](WorkspaceState& fresh) -> Result<void> {
        Agent* a = fresh.find_agent_by_id_mut(id);
        // The record can be missing because its session was killed during the run; that is no
        // error, and there is nothing to update.
        if (!a) return {};
        a->pid.reset();
        if (a->status == AgentStatus::Running || a->status == AgentStatus::Queued) {
            // Callers must pass a status that holds a value; it is dereferenced unchecked. Both
            // calls in run_task do.
            a->status = *status;
            a->result = std::move(result);
            a->completed_at = Instant::now();
        }
        return {};
    };
    (void)co_await store.update_async(apply);
}

// Runs detached, so it takes its arguments by value and has no caller to return an error to: the
// end of the run shows in the record, the output file and the log.
asio::awaitable<void> run_task(fs::path root, claude::HeadlessRequest request, claude::EventSender events,
                               Uuid id, std::string name, fs::path output_file) {
    // Copies root and id, as the runner calls this later. The process id is stored only while the
    // record is still Running, so an agent marked Failed in the meantime does not get one.
    claude::OnStarted on_started = [root, id](pid_t pid) -> asio::awaitable<void> {
        const StateManager store(root);
        auto record_pid = [&](WorkspaceState& fresh) -> Result<void> {
            Agent* a = fresh.find_agent_by_id_mut(id);
            if (a && a->status == AgentStatus::Running) a->pid = static_cast<std::uint32_t>(pid);
            return {};
        };
        (void)co_await store.update_async(record_pid);
    };
    auto run = co_await claude::run_headless_streaming(std::move(request), std::move(events), on_started);
    if (run) {
        std::error_code ec;
        // The output file is written before the record turns Completed, so it is no longer being
        // written when that status appears. A failure to create the directory or the file does not
        // keep the outcome from being recorded.
        fs::create_directories(output_file.parent_path(), ec);
        (void)file_io::write_whole(output_file, claude::to_pretty_json(*run));
        std::optional<AgentStatus> completed = AgentStatus::Completed;
        std::optional<AgentResult> result = claude::to_agent_result(*run);
        co_await record_outcome(root, id, std::move(completed), std::move(result));
        log::info(kTarget, "agent completed", {{"agent", name}});
    } else {
        std::string text = run.error().text();
        // The error text becomes part of the Failed status, so the reason can be read from the
        // record and not only from the log.
        std::optional<AgentStatus> failed = AgentStatus::failed(text);
        std::optional<AgentResult> no_result;
        co_await record_outcome(root, id, std::move(failed), std::move(no_result));
        log::error(kTarget, "agent failed", {{"agent", name}, {"error", text}});
    }
}

asio::awaitable<void> forward(claude::EventReceiver events, ProgressSender progress, Uuid id) {
    // Ends when receive yields nothing more, or early when send reports that the item was not
    // taken.
    while (auto event = co_await events.receive()) {
        // Named first: GCC 12 destroys a braced temporary inside a co_await
        // expression twice.
        AgentStreamProgress item{id, std::move(*event)};
        if (!co_await progress.send(std::move(item))) break;
    }
    // Reached on both ways out of the loop, so the reading side learns that no further progress
    // will come.
    co_await progress.close();
}

// Types the command line, waits until the agent program has taken the
// pane's foreground from the shell (the prompt must never reach the shell),
// then types the prompt.
asio::awaitable<Result<void>> type_into_pane(std::string pane, std::string command_line, std::string prompt) {
    TmuxController tmux;
    SKIV_CO_TRY_VOID(co_await tmux.send_keys(pane, command_line));
    // If the program does not show up within the limit, the error returns from here and the prompt
    // is not typed.
    SKIV_CO_TRY_VOID(co_await wait_for_program(pane, kProgramStartLimit));
    // A program can hold the foreground before it is ready to read input; this gives it another
    // half second.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
    co_return co_await tmux.send_keys(pane, prompt);
}

// Fills agent in place with the pane, status and conversation id; execute records it after this
// succeeds.
asio::awaitable<Result<void>> start_interactive(const MergedConfig& config, const WorkspaceState& state,
                                                const Session& session, const std::optional<AgentTemplate>& tpl,
                                                const SpawnParams& p, Agent& agent) {
    TmuxController tmux;
    SKIV_CO_TRY(std::string window, co_await window_of(state, session));
    SKIV_CO_TRY(std::string pane, co_await tmux.split_pane(window, true, dir_arg(session.worktree_path)));
    agent.tmux_pane = pane;
    agent.status = AgentStatus::Running;
    // Fixed before the program starts and passed to it below, so the record names the conversation
    // without having to read the id back.
    agent.claude_session_id = p.resume ? *p.resume : Uuid::new_v4().to_string();

    claude::InteractiveOptions opts;
    opts.command = agent_command(config);
    opts.system_prompt = agent.system_prompt;
    // These apply whenever a template was named, even if an explicit system prompt replaced the
    // template's own.
    if (tpl) {
        opts.allowed_tools = tpl->allowed_tools;
        opts.disallowed_tools = tpl->disallowed_tools;
        opts.permission_mode = tpl->permission_mode;
    }
    // Just one of the two ids is set: resume_id continues an existing conversation, session_id
    // names a new one.
    if (p.resume) opts.resume_id = p.resume;
    else opts.session_id = agent.claude_session_id;
    opts.extra_args = config.global.session_command_args;

    auto typed = co_await type_into_pane(pane, claude::interactive_command(opts), p.prompt);
    // The pane is not in the state yet, so no later kill would find it; it has to be closed here.
    if (!typed) {
        (void)co_await tmux.kill_pane(pane);
        co_return std::move(typed).error();
    }
    co_return ok();
}

}  // namespace

asio::awaitable<Result<std::string>> execute(const MergedConfig& config, fs::path root, SpawnParams p,
                                             ProgressSender progress) {
    StateManager store(root);
    SKIV_CO_TRY(WorkspaceState state, store.load());
    SKIV_CO_TRY(Session session, choose_session(state, p.session_name));

    std::optional<AgentTemplate> tpl;
    if (p.template_name) {
        auto dirs = config.template_dirs(root);
        auto loaded = AgentTemplate::load(*p.template_name, dirs);
        // A template that cannot be loaded refuses the spawn before any pane, process or record
        // exists.
        if (!loaded) co_return invalid(std::move(loaded).error());
        tpl = std::move(*loaded);
    }
    // Either side can ask for interactive: with p.interactive false and a template that has it
    // set, the mode is Interactive. A template cannot switch off an explicit request.
    AgentMode mode = (p.interactive || (tpl && tpl->interactive)) ? AgentMode::Interactive : AgentMode::Headless;
    // Only an interactive agent has its prompt typed; a headless one gets it as an argument.
    if (mode == AgentMode::Interactive)
        if (auto typable = validate_typed_prompt(p.prompt); !typable) co_return invalid(std::move(typable).error());
    // The given name comes first, then the template's name as requested, then "spawn".
    std::string name = p.name ? *p.name : p.template_name ? *p.template_name : std::string("spawn");

    Agent agent = Agent::create(session.id, name, mode, p.prompt, session.worktree_path, store.agents_dir());
    if (p.system_prompt) {
        agent.system_prompt = p.system_prompt;
    } else if (tpl) {
        agent.template_name = tpl->name;
        agent.system_prompt = tpl->system_prompt;
    }
    log::info(kTarget, "spawning agent", {{"mode", std::string(to_text(mode))}, {"agent", name}, {"session", session.name}});

    if (mode == AgentMode::Interactive) {
        SKIV_CO_TRY_VOID(co_await start_interactive(config, state, session, tpl, p, agent));
        // Without a record the running pane would belong to no agent, so it is closed again when
        // the save fails.
        if (auto saved = co_await record_agent(store, agent); !saved) {
            (void)co_await TmuxController().kill_pane(*agent.tmux_pane);
            co_return std::move(saved).error();
        }
        log::info(kTarget, "interactive agent started", {{"pane", *agent.tmux_pane}});
        co_return agent.id.to_string();
    }

    // Set before the record is saved, because the later process id update is applied only to a
    // Running record.
    agent.status = AgentStatus::Running;
    claude::HeadlessRequest request;
    request.claude_command = agent_command(config);
    request.prompt = p.prompt;
    request.working_dir = session.worktree_path;
    request.system_prompt = agent.system_prompt;
    if (tpl) {
        request.allowed_tools = tpl->allowed_tools;
        request.disallowed_tools = tpl->disallowed_tools;
    }
    // The template's permission mode counts when it has one; no template, or one without a mode,
    // gives "auto".
    request.permission_mode = tpl && tpl->permission_mode ? *tpl->permission_mode : std::string("auto");
    request.resume = p.resume;
    request.extra_args = config.global.session_command_args;
    request.agent_id = agent.id.to_string();

    // Has to precede the launch: the updates from run_task look the agent up by id and do nothing
    // when it is missing. If the save fails, no process is started.
    SKIV_CO_TRY_VOID(co_await record_agent(store, agent));
    log::info(kTarget, "agent running in background", {{"output", agent.output_file.string()}});

    auto ex = co_await asio::this_coro::executor;
    claude::EventSender events;
    // With nobody listening, events stays default constructed and no forwarding task is started.
    if (progress.connected()) {
        auto [tx, rx] = claude::make_channel<claude::ClaudeStreamEvent>(ex, kRunChannelCapacity);
        events = std::move(tx);
        asio::co_spawn(ex, forward(std::move(rx), std::move(progress), agent.id), asio::detached);
    }
    // Detached, so the run goes on after this call has returned; the agent's fields are copied
    // into the task because this frame ends first.
    asio::co_spawn(ex, run_task(root, std::move(request), std::move(events), agent.id, agent.name, agent.output_file),
                   asio::detached);
    co_return agent.id.to_string();
}

}  // namespace skiv::commands::spawn
