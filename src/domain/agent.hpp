#pragma once
// An agent process started in a session, its mode, status and result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "util/instant.hpp"
#include "util/uuid.hpp"

namespace skiv::json {
class Pull;
class Writer;
}  // namespace skiv::json

namespace skiv {

enum class AgentMode : std::uint8_t { Headless, Interactive, Shell };

// "headless", "interactive", "shell": the form of tool replies and log fields.
std::string_view to_text(AgentMode mode);
// "Headless", "Interactive", "Shell": the variant names, used where a mode is described.
std::string_view debug_text(AgentMode mode);

struct AgentStatus {
    enum Kind : std::uint8_t { Queued, Running, Completed, Failed, Ingested };

    Kind kind = Queued;
    std::string message;  // the reason; only for Failed

    AgentStatus() = default;
    AgentStatus(Kind k) : kind(k) {}
    static AgentStatus failed(std::string message) {
        AgentStatus s(Failed);
        s.message = std::move(message);
        return s;
    }
    bool operator==(const AgentStatus&) const = default;
};

// The variant name, or "Failed: {message}".
std::string to_text(const AgentStatus& status);

// The outcome of a headless run.
struct AgentResult {
    bool success = false;
    std::string summary;
    std::uint64_t duration_ms = 0;
    std::string session_id;  // the agent program's session id
    std::optional<std::string> raw_result;

    bool operator==(const AgentResult&) const = default;
};

struct Agent {
    Uuid id;
    Uuid parent_session;
    std::string name;
    AgentMode mode = AgentMode::Headless;
    AgentStatus status;
    std::optional<std::string> template_name;  // JSON key "template"
    std::string prompt;
    std::optional<std::string> system_prompt;
    std::filesystem::path worktree_path;
    std::optional<std::string> tmux_pane;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> claude_session_id;
    std::filesystem::path output_file;
    std::optional<AgentResult> result;
    Instant created_at;
    std::optional<Instant> completed_at;

    // A fresh, queued agent; its output file is agents_dir/<id>/output.json.
    // Touches no file.
    static Agent create(const Uuid& parent_session, std::string name, AgentMode mode, std::string prompt,
                        std::filesystem::path worktree_path, const std::filesystem::path& agents_dir);

    bool operator==(const Agent&) const = default;
};

// JSON forms. Writers put every key in record order (absent values as null);
// writing an agent fails only for a path that is not valid UTF-8.
void write_json(json::Writer& w, AgentMode mode);
void write_json(json::Writer& w, const AgentStatus& status);
void write_json(json::Writer& w, const AgentResult& result);
Result<void> write_json(json::Writer& w, const Agent& agent);

Result<AgentMode> read_agent_mode(json::Pull& p);
Result<AgentStatus> read_agent_status(json::Pull& p);
Result<AgentResult> read_agent_result(json::Pull& p);
Result<Agent> read_agent(json::Pull& p);

}  // namespace skiv
