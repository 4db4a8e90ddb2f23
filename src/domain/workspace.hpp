#pragma once
// The workspace and its repositories, the interface's open files, and
// WorkspaceState: the whole persisted state of one workspace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent.hpp"
#include "domain/session.hpp"
#include "error/result.hpp"
#include "util/uuid.hpp"

namespace skiv::json {
class Pull;
class Writer;
}  // namespace skiv::json

namespace skiv {

enum class WorkspaceKind : std::uint8_t { SingleRepo, MultiRepo };

struct RepoInfo {
    std::filesystem::path root;
    std::string name;  // names the repository's worktree directory and keys repo_worktrees
    std::string default_branch;
    std::optional<std::string> remote_url;

    bool operator==(const RepoInfo&) const = default;
};

struct Workspace {
    std::filesystem::path root;
    std::string name;
    std::string default_branch;
    std::optional<std::string> remote_url;
    std::string worktree_prefix;
    std::filesystem::path worktree_base_dir;
    WorkspaceKind kind = WorkspaceKind::SingleRepo;
    std::vector<RepoInfo> repos;

    bool operator==(const Workspace&) const = default;
};

// One file tab of the interface.
struct OpenFile {
    std::string relative_path;  // as given when opened; identifies the entry
    std::string extension;      // without the dot; empty when none

    bool operator==(const OpenFile&) const = default;
};

struct WorkspaceState {
    Workspace workspace;
    std::vector<Session> sessions;
    std::vector<Agent> agents;
    std::string tmux_session_name;
    std::vector<OpenFile> open_files;

    // Agents whose status is Running, in file order.
    std::vector<const Agent*> running_agents() const;
    // Sessions whose status is Creating or Active, in file order.
    std::vector<const Session*> active_sessions() const;

    // The first match, or nullptr. Names compare byte for byte.
    const Agent* find_agent_by_id(const Uuid& id) const;
    Agent* find_agent_by_id_mut(const Uuid& id);
    const Session* find_session_by_id(const Uuid& id) const;
    Session* find_session_by_id_mut(const Uuid& id);
    const Session* find_session_by_name(std::string_view name) const;
    Session* find_session_by_name_mut(std::string_view name);

    bool operator==(const WorkspaceState&) const = default;
};

// JSON forms; writing fails only for a path that is not valid UTF-8.
void write_json(json::Writer& w, WorkspaceKind kind);
Result<void> write_json(json::Writer& w, const RepoInfo& repo);
Result<void> write_json(json::Writer& w, const Workspace& workspace);
void write_json(json::Writer& w, const OpenFile& file);
Result<void> write_json(json::Writer& w, const WorkspaceState& state);

Result<WorkspaceKind> read_workspace_kind(json::Pull& p);
Result<RepoInfo> read_repo_info(json::Pull& p);
Result<Workspace> read_workspace(json::Pull& p);
Result<OpenFile> read_open_file(json::Pull& p);
Result<WorkspaceState> read_workspace_state(json::Pull& p);

// The state file's text, read straight into the records. Errors are
// SkivError::Json with the reader's "{description} at line L column C" text;
// only white space may follow the value; a leading byte-order mark is refused.
Result<WorkspaceState> parse_workspace_state(std::string_view text);
// Pretty (two-space indent, no final line feed) and compact forms.
Result<std::string> to_pretty_json(const WorkspaceState& state);
Result<std::string> to_compact_json(const WorkspaceState& state);

}  // namespace skiv
