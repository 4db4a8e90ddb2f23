#pragma once
// Starting one more agent in an existing session: interactively in a pane
// split off the session's window, or headless in a background task that
// records its outcome and writes the agent's output.json.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/merged_config.hpp"
#include "error/result.hpp"
#include "infra/claude/event_channel.hpp"
#include "infra/claude/stream_event.hpp"
#include "util/uuid.hpp"

namespace skiv::commands::spawn {

struct SpawnParams {
    std::string prompt;
    std::optional<std::string> session_name;  // absent: the newest active session
    std::optional<std::string> template_name;
    std::optional<std::string> system_prompt;  // wins over the template's
    std::optional<std::string> name;
    std::optional<std::string> resume;  // an agent-program session id to continue
    bool interactive = false;
};

// One progress item of a headless run for the caller.
struct AgentStreamProgress {
    Uuid agent_id;
    claude::ClaudeStreamEvent event;
};

using ProgressSender = claude::Sender<AgentStreamProgress>;
using ProgressReceiver = claude::Receiver<AgentStreamProgress>;

// Capacity of the channel between a headless run and its progress forwarder.
inline constexpr std::size_t kRunChannelCapacity = 100;

// Returns the new agent's id at once. A headless run goes on as a detached
// task on the caller's executor; it records the agent program's process id
// when the program starts, and its outcome when it ends. Refused before
// anything is done (SkivError::refusal()): a session that is not there, or
// none active when none is named (NotFound); a template that cannot be
// loaded, or an interactive prompt that cannot be typed (InvalidInput).
boost::asio::awaitable<Result<std::string>> execute(const MergedConfig& config, std::filesystem::path root,
                                                    SpawnParams params, ProgressSender progress = {});

}  // namespace skiv::commands::spawn
