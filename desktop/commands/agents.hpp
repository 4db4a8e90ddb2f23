#pragma once
// Starting, stopping and resuming agents from the window: spawn_agent,
// kill_agent, open_shell and resume_agent.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/table.hpp"
#include "domain/workspace.hpp"
#include "infra/claude/event_channel.hpp"
#include "util/uuid.hpp"

namespace skiv::desktop {

// What a resumed run needs, copied before it starts.
struct ResumeRun {
    std::string command;  // the agent program
    std::string prompt;
    std::filesystem::path worktree;
    std::string session_id;  // the agent program's session to continue
    std::vector<std::string> extra_args;
    std::filesystem::path root;
    Uuid agent_id;
};

// Runs the agent program headless on the session, its events into `events`,
// then records the outcome in the agent's record through a store of its own
// (Completed with its result, or Failed with the error's text). The output
// file is left alone.
boost::asio::awaitable<void> run_resumed(ResumeRun run, claude::EventSender events);

// "shell-<n>": one more than the highest n of the session's shells so named.
std::string default_shell_name(const WorkspaceState& state, const Uuid& session_id);

namespace commands {

Reply spawn_agent(std::shared_ptr<Holders> holders, Args args);
Reply kill_agent(std::shared_ptr<Holders> holders, Args args);
Reply open_shell(std::shared_ptr<Holders> holders, Args args);
Reply resume_agent(std::shared_ptr<Holders> holders, Args args);

}  // namespace commands
}  // namespace skiv::desktop
