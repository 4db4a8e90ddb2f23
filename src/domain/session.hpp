#pragma once
// A session: a named line of work with its branch, worktree, tmux window and agents.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "util/instant.hpp"
#include "util/uuid.hpp"

namespace skiv::json {
class Pull;
class Writer;
}  // namespace skiv::json

namespace skiv {

struct SessionStatus {
    enum Kind : std::uint8_t { Creating, Active, Paused, Completed, Failed, Archived };

    Kind kind = Creating;
    std::string message;  // the reason; only for Failed

    SessionStatus() = default;
    SessionStatus(Kind k) : kind(k) {}
    static SessionStatus failed(std::string message) {
        SessionStatus s(Failed);
        s.message = std::move(message);
        return s;
    }
    bool operator==(const SessionStatus&) const = default;
};

// The variant name, or "Failed: {message}".
std::string to_text(const SessionStatus& status);

struct SessionMetadata {
    std::optional<std::string> description;
    std::optional<std::uint64_t> pr_number;
    std::optional<Uuid> parent_session;
    std::optional<std::uint32_t> turns;

    bool operator==(const SessionMetadata&) const = default;
};

struct Session {
    Uuid id;
    std::string name;
    std::string branch;
    std::filesystem::path worktree_path;
    std::string tmux_window;
    SessionStatus status;
    std::optional<std::string> claude_session_id;
    std::optional<std::string> template_name;  // JSON key "template"
    std::optional<std::string> system_prompt_override;
    Instant created_at;
    Instant updated_at;
    std::vector<Uuid> agents;
    SessionMetadata metadata;
    bool is_main = false;
    // Repository name to its worktree; std::map keeps the keys in byte order.
    std::map<std::string, std::filesystem::path> repo_worktrees;

    // A fresh session in status Creating, created_at == updated_at. Touches no file.
    static Session create(std::string name, std::string branch, std::filesystem::path worktree_path,
                          std::string tmux_window);

    bool operator==(const Session&) const = default;
};

// JSON forms; writing a session fails only for a path that is not valid UTF-8.
void write_json(json::Writer& w, const SessionStatus& status);
void write_json(json::Writer& w, const SessionMetadata& metadata);
Result<void> write_json(json::Writer& w, const Session& session);

Result<SessionStatus> read_session_status(json::Pull& p);
Result<SessionMetadata> read_session_metadata(json::Pull& p);
Result<Session> read_session(json::Pull& p);

}  // namespace skiv
