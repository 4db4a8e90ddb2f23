#pragma once
// Stopping one agent: its tmux pane and its process, and its record marked
// as failed.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/agent.hpp"
#include "error/result.hpp"
#include "infra/tmux/controller.hpp"
#include "util/uuid.hpp"

namespace skiv::commands::kill {

// Kills the agent's pane (a shell agent's too, not its window) while it
// still belongs to its session, stops its process and records it as Failed
// with `message`. An agent the state does not have, or no longer has when
// it is marked (its session was killed meanwhile), is refused as NotFound.
boost::asio::awaitable<Result<void>> kill_agent(std::filesystem::path root, Uuid id, std::string message);

// Kills the agent's recorded pane while it is a pane of its session's
// windows in the workspace's tmux session; a pane that is gone or belongs to
// something else by now is left alone. Every tmux command runs through `tmux`
// (a caller holding a lock gives it a time limit).
boost::asio::awaitable<void> kill_agent_pane(std::string tmux_session, std::string session_name, Agent agent,
                                             TmuxController tmux = {});

// Stops an agent's process when one is recorded: TERM to it and its group,
// only while that process is proven to be the agent's headless run.
void stop_agent_process(const Agent& agent);

}  // namespace skiv::commands::kill
