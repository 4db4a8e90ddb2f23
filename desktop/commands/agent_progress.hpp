#pragma once
// agent-progress: one event per streamed event of a headless run, sent by
// the forwarder a spawn or a resume starts; the spawn forwarder also stores
// the agent program's session id in the agent's record.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/spawn/spawn_agent.hpp"
#include "infra/claude/event_channel.hpp"

namespace skiv::desktop {

struct Holders;

inline constexpr std::string_view kAgentProgress = "agent-progress";
inline constexpr std::size_t kAssistantTextLimit = 200;  // characters

// AgentProgressEvent as rendered: workspace_id, agent_id, event_type ("init",
// "assistant" or "result"), session_id, content, num_turns; null for what the
// event does not carry.
std::string agent_progress_event(std::string_view workspace_id, std::string_view agent_id,
                                 const claude::ClaudeStreamEvent& event);

// For each item, in order: a system event's session id is stored in the
// agent's record (on the freshest state), then agent-progress goes out. At
// the channel's end the state is reloaded and announced.
boost::asio::awaitable<void> forward_spawn_progress(std::shared_ptr<Holders> holders, std::string workspace_id,
                                                    skiv::commands::spawn::ProgressReceiver progress);

// The same for a resumed run of `agent_id` (sent as given); stores nothing.
boost::asio::awaitable<void> forward_resume_progress(std::shared_ptr<Holders> holders, std::string workspace_id,
                                                     std::string agent_id, claude::EventReceiver events);

}  // namespace skiv::desktop
