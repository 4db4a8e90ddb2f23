#pragma once
// Headless agent runs: the agent program in print mode with stream-json
// output, read line by line as it comes. Every recognised event is handed to
// the caller's channel in stream order; the last result event is the run's
// outcome.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/claude/event_channel.hpp"
#include "infra/claude/json_output.hpp"
#include "infra/process/process.hpp"

namespace skiv::claude {

struct HeadlessRequest {
    // The configured command: a program name or path, or a whole command text.
    // A command holding a space (U+0020) is run through `sh -c`.
    std::string claude_command{};
    std::string prompt{};
    std::filesystem::path working_dir{};
    std::optional<std::string> system_prompt{};
    std::vector<std::string> allowed_tools{};
    std::vector<std::string> disallowed_tools{};
    std::optional<std::string> permission_mode{};
    std::optional<std::string> resume{};     // an agent-program session id to continue
    std::vector<std::string> extra_args{};   // after all options, before the prompt
    // The agent the run belongs to: put in the run's environment (see
    // agent_env_entry) when not empty.
    std::string agent_id{};
};

// The environment entry naming the agent a headless run belongs to,
// "SKIV_AGENT_ID=<id>": a recorded process id is signalled only while the
// process it names carries it (see proc::signal_marked).
inline constexpr std::string_view kAgentIdVariable = "SKIV_AGENT_ID";
std::string agent_env_entry(std::string_view agent_id);

// The child to start: the program itself with one argument per item, or
// `sh -c` with a command text in which the system prompt, the joined tool
// lists and the prompt are single-quoted.
proc::Command headless_command(const HeadlessRequest& request);

// Awaited once with the child's process id right after it started (and
// before its output is read).
using OnStarted = std::function<boost::asio::awaitable<void>(pid_t)>;

// Starts the agent program in the working directory (standard input empty,
// standard error discarded) and forwards each event into `events`, waiting
// while the channel is full; events for a receiver that went away, or for no
// receiver at all (a default EventSender), are dropped. `events` gets its end
// marker on every way out.
//
// Returns the last result event's output, whatever the exit status. Errors:
// Io when the child cannot start or its output cannot be read (invalid UTF-8
// included; the child is then left running), Claude "Claude stream ended
// without a result event" after exit 0 with no result, Claude "Claude process
// exited with status: ..." otherwise.
boost::asio::awaitable<Result<ClaudeJsonOutput>> run_headless_streaming(HeadlessRequest request,
                                                                        EventSender events = {},
                                                                        OnStarted on_started = {});

}  // namespace skiv::claude
