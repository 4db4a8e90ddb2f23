#pragma once
// The final result of one headless run, as written to an agent's output.json,
// and its conversion into the AgentResult kept on the agent's record.

#include <cstdint>
#include <string>

#include "domain/agent.hpp"
#include "infra/claude/stream_event.hpp"

namespace skiv::claude {

struct ClaudeJsonOutput {
    std::string type = "result";
    std::string subtype;
    bool is_error = false;
    std::uint64_t duration_ms = 0;
    std::uint32_t num_turns = 0;
    std::string result;
    std::string session_id;

    static ClaudeJsonOutput from_event(const ClaudeStreamEvent::Result& event);

    bool operator==(const ClaudeJsonOutput&) const = default;
};

// The content of output.json: pretty with a two-space indent, the seven keys
// in field order, no line break after the closing brace.
std::string to_pretty_json(const ClaudeJsonOutput& output);

// Summaries longer than this many bytes are cut at a character boundary and
// get "..." appended.
inline constexpr std::size_t kSummaryMaxBytes = 500;

// success only for is_error false and subtype exactly "success"; raw_result
// always holds the whole result text.
AgentResult to_agent_result(const ClaudeJsonOutput& output);

}  // namespace skiv::claude
