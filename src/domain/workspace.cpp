/*
 * Answers lookups on a WorkspaceState and converts the whole state to and from JSON. Writing
 * starts in render, which runs the nested writers over one json::Writer and checks the text before
 * handing it out. Reading starts in parse_workspace_state and descends through
 * read_workspace_state into the readers for the workspace, sessions, agents and open files. Each
 * reader matches keys against a name table, fills a default-built record by key position, and then
 * checks the required keys. Names, required flags and case numbers therefore have to change
 * together.
 */
#include "domain/workspace.hpp"

#include <array>

#include "domain/record_json.hpp"

namespace skiv {
namespace {

namespace rj = record_json;

// Indexed by WorkspaceKind when writing and cast back when reading, so the order must follow that
// enum.
constexpr std::array<std::string_view, 2> kKindNames = {"SingleRepo", "MultiRepo"};

// Positions are the case numbers in read_repo_info and line up with kRepoRequired.
constexpr std::array<std::string_view, 4> kRepoKeys = {"root", "name", "default_branch", "remote_url"};
constexpr std::array<bool, 4> kRepoRequired = {true, true, true, false};

constexpr std::array<std::string_view, 8> kWorkspaceKeys = {
    "root", "name", "default_branch", "remote_url", "worktree_prefix", "worktree_base_dir", "kind", "repos"};
// kind and repos may be absent; such a workspace reads as SingleRepo with no repositories, the
// defaults in Workspace.
constexpr std::array<bool, 8> kWorkspaceRequired = {true, true, true, false, true, true, false, false};

constexpr std::array<std::string_view, 2> kOpenFileKeys = {"relative_path", "extension"};
constexpr std::array<bool, 2> kOpenFileRequired = {true, true};

constexpr std::array<std::string_view, 5> kStateKeys = {"workspace", "sessions", "agents", "tmux_session_name",
                                                        "open_files"};
// Only open_files may be absent, which gives an empty list. Having no sessions or agents still has
// to be written as an empty array.
constexpr std::array<bool, 5> kStateRequired = {true, true, true, true, false};

// Scans from the front, so the earliest of several matches wins. T carries the constness: const
// methods pass const Agent or const Session, the _mut ones the plain type. The pointer leads into
// the vector itself and must not be kept across a change that moves or removes elements.
template <class T, class Vec, class Pred>
T* first_where(Vec& items, Pred&& pred) {
    for (auto& item : items)
        if (pred(item)) return &item;
    return nullptr;
}

// Shared by the pretty and compact forms. The size below is only a starting capacity: 3 sessions
// and 2 agents reserve 1024 + 2700 + 1800 = 5524 bytes.
Result<std::string> render(const WorkspaceState& state, bool pretty) {
    json::Writer w(pretty);
    // Typical states render to a few hundred bytes per agent or session.
    w.reserve(1024 + 900 * state.sessions.size() + 900 * state.agents.size());
    // A failure leaves a half-written document in the local writer, which is dropped here, so
    // callers get a complete text or an error.
    SKIV_TRY_VOID(write_json(w, state));
    // Most writers of plain strings return no error, so their encoding is checked once for the
    // whole document, before the text is taken out.
    if (!w.valid_utf8()) return SkivError::json("text contains invalid UTF-8 characters");
    return w.take();
}

}  // namespace

// The pointers refer to elements of agents, so adding or removing an agent can leave them
// dangling.
std::vector<const Agent*> WorkspaceState::running_agents() const {
    std::vector<const Agent*> out;
    for (const Agent& a : agents)
        if (a.status.kind == AgentStatus::Running) out.push_back(&a);
    return out;
}

// A session still being created counts as active, a paused one does not. The pointers are bound to
// sessions in the same way as those of running_agents.
std::vector<const Session*> WorkspaceState::active_sessions() const {
    std::vector<const Session*> out;
    for (const Session& s : sessions)
        if (s.status.kind == SessionStatus::Creating || s.status.kind == SessionStatus::Active) out.push_back(&s);
    return out;
}

const Agent* WorkspaceState::find_agent_by_id(const Uuid& id) const {
    return first_where<const Agent>(agents, [&](const Agent& a) { return a.id == id; });
}
// Edits through the pointer change this state directly and show up the next time it is rendered.
Agent* WorkspaceState::find_agent_by_id_mut(const Uuid& id) {
    return first_where<Agent>(agents, [&](const Agent& a) { return a.id == id; });
}
const Session* WorkspaceState::find_session_by_id(const Uuid& id) const {
    return first_where<const Session>(sessions, [&](const Session& s) { return s.id == id; });
}
Session* WorkspaceState::find_session_by_id_mut(const Uuid& id) {
    return first_where<Session>(sessions, [&](const Session& s) { return s.id == id; });
}
// Nothing here keeps names unique; with two sessions of the same name, the one earlier in the
// vector is found.
const Session* WorkspaceState::find_session_by_name(std::string_view name) const {
    return first_where<const Session>(sessions, [&](const Session& s) { return s.name == name; });
}
Session* WorkspaceState::find_session_by_name_mut(std::string_view name) {
    return first_where<Session>(sessions, [&](const Session& s) { return s.name == name; });
}

// The value must be one of the two enumerators, since it indexes kKindNames directly.
void write_json(json::Writer& w, WorkspaceKind kind) { w.string(kKindNames[static_cast<std::size_t>(kind)]); }

Result<void> write_json(json::Writer& w, const RepoInfo& repo) {
    w.begin_object();
    w.key("root");
    SKIV_TRY_VOID(rj::path(w, repo.root));
    w.field("name", repo.name);
    w.field("default_branch", repo.default_branch);
    w.key("remote_url");
    rj::opt_text(w, repo.remote_url);
    w.end_object();
    return {};
}

// Writes all eight keys, including those the reader treats as optional, so its output meets
// kWorkspaceRequired.
Result<void> write_json(json::Writer& w, const Workspace& ws) {
    w.begin_object();
    w.key("root");
    SKIV_TRY_VOID(rj::path(w, ws.root));
    w.field("name", ws.name);
    w.field("default_branch", ws.default_branch);
    w.key("remote_url");
    rj::opt_text(w, ws.remote_url);
    w.field("worktree_prefix", ws.worktree_prefix);
    w.key("worktree_base_dir");
    SKIV_TRY_VOID(rj::path(w, ws.worktree_base_dir));
    w.key("kind");
    write_json(w, ws.kind);
    w.key("repos");
    w.begin_array();
    // The first repository whose root cannot be written ends the loop and the whole write.
    for (const RepoInfo& repo : ws.repos) SKIV_TRY_VOID(write_json(w, repo));
    w.end_array();
    w.end_object();
    return {};
}

// Both fields are plain strings, so there is no failure to return; bad bytes in them are caught by
// the check in render.
void write_json(json::Writer& w, const OpenFile& file) {
    w.begin_object();
    w.field("relative_path", file.relative_path);
    w.field("extension", file.extension);
    w.end_object();
}

// A path error from any session, agent or repository passes up through here unchanged, leaving the
// arrays and objects open in the writer.
Result<void> write_json(json::Writer& w, const WorkspaceState& state) {
    w.begin_object();
    w.key("workspace");
    SKIV_TRY_VOID(write_json(w, state.workspace));
    w.key("sessions");
    w.begin_array();
    for (const Session& s : state.sessions) SKIV_TRY_VOID(write_json(w, s));
    w.end_array();
    w.key("agents");
    w.begin_array();
    for (const Agent& a : state.agents) SKIV_TRY_VOID(write_json(w, a));
    w.end_array();
    w.field("tmux_session_name", state.tmux_session_name);
    w.key("open_files");
    w.begin_array();
    for (const OpenFile& f : state.open_files) write_json(w, f);
    w.end_array();
    w.end_object();
    return {};
}

// Unlike the call for SessionStatus, no variant is named as carrying a message, so only the index
// is used.
Result<WorkspaceKind> read_workspace_kind(json::Pull& p) {
    SKIV_TRY(rj::Variant v, rj::variant(p, "enum WorkspaceKind", kKindNames));
    return static_cast<WorkspaceKind>(v.index);
}

Result<RepoInfo> read_repo_info(json::Pull& p) {
    RepoInfo repo;
    std::array<bool, kRepoKeys.size()> seen;
    // Called with the position of the key in kRepoKeys, whatever the order in the input;
    // "default_branch" arrives as 2.
    SKIV_TRY_VOID(rj::members(p, "struct RepoInfo", kRepoKeys, seen, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: { SKIV_TRY(repo.root, rj::path(p)); break; }
            case 1: { SKIV_TRY(repo.name, rj::text(p)); break; }
            case 2: { SKIV_TRY(repo.default_branch, rj::text(p)); break; }
            case 3: { SKIV_TRY(repo.remote_url, rj::opt_text(p)); break; }
        }
        return {};
    }));
    // Has to follow rj::members, which fills seen. Without it, a repository lacking "root" would
    // be returned with an empty path.
    SKIV_TRY_VOID(rj::require(p, kRepoKeys, seen, kRepoRequired));
    return repo;
}

Result<Workspace> read_workspace(json::Pull& p) {
    Workspace ws;
    std::array<bool, kWorkspaceKeys.size()> seen;
    SKIV_TRY_VOID(rj::members(p, "struct Workspace", kWorkspaceKeys, seen, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: { SKIV_TRY(ws.root, rj::path(p)); break; }
            case 1: { SKIV_TRY(ws.name, rj::text(p)); break; }
            case 2: { SKIV_TRY(ws.default_branch, rj::text(p)); break; }
            case 3: { SKIV_TRY(ws.remote_url, rj::opt_text(p)); break; }
            case 4: { SKIV_TRY(ws.worktree_prefix, rj::text(p)); break; }
            case 5: { SKIV_TRY(ws.worktree_base_dir, rj::path(p)); break; }
            case 6: { SKIV_TRY(ws.kind, read_workspace_kind(p)); break; }
            // read_repo_info runs once per array element, and an error in one of them rejects the
            // whole workspace.
            case 7: { SKIV_TRY(ws.repos, rj::list(p, read_repo_info)); break; }
        }
        return {};
    }));
    SKIV_TRY_VOID(rj::require(p, kWorkspaceKeys, seen, kWorkspaceRequired));
    return ws;
}

Result<OpenFile> read_open_file(json::Pull& p) {
    OpenFile file;
    std::array<bool, kOpenFileKeys.size()> seen;
    SKIV_TRY_VOID(rj::members(p, "struct OpenFile", kOpenFileKeys, seen, [&](std::size_t i) -> Result<void> {
        // The else branch stands for index 1 and is right only while kOpenFileKeys has exactly two
        // entries; a third key would end up in extension.
        if (i == 0) { SKIV_TRY(file.relative_path, rj::text(p)); }
        else { SKIV_TRY(file.extension, rj::text(p)); }
        return {};
    }));
    SKIV_TRY_VOID(rj::require(p, kOpenFileKeys, seen, kOpenFileRequired));
    return file;
}

// References between records, such as the ids in Session::agents, stay plain ids here;
// find_agent_by_id resolves them later.
Result<WorkspaceState> read_workspace_state(json::Pull& p) {
    WorkspaceState state;
    std::array<bool, kStateKeys.size()> seen;
    SKIV_TRY_VOID(rj::members(p, "struct WorkspaceState", kStateKeys, seen, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: { SKIV_TRY(state.workspace, read_workspace(p)); break; }
            case 1: { SKIV_TRY(state.sessions, rj::list(p, read_session)); break; }
            case 2: { SKIV_TRY(state.agents, rj::list(p, read_agent)); break; }
            case 3: { SKIV_TRY(state.tmux_session_name, rj::text(p)); break; }
            case 4: { SKIV_TRY(state.open_files, rj::list(p, read_open_file)); break; }
        }
        return {};
    }));
    // Runs once the whole object has been read, so an error inside a session is reported ahead of
    // a missing "tmux_session_name".
    SKIV_TRY_VOID(rj::require(p, kStateKeys, seen, kStateRequired));
    return state;
}

// An error at any depth comes back in place of the state, so a partly filled WorkspaceState never
// reaches the caller.
Result<WorkspaceState> parse_workspace_state(std::string_view text) {
    return json::read_document(text, read_workspace_state);
}

// Differs from the compact form only in the flag given to the writer; keys and their order are the
// same, and parse_workspace_state is the reader for both.
Result<std::string> to_pretty_json(const WorkspaceState& state) { return render(state, true); }
Result<std::string> to_compact_json(const WorkspaceState& state) { return render(state, false); }

}  // namespace skiv
