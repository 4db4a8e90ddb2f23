/*
 * Makes new sessions, renders a status as text, and converts sessions, statuses and metadata to
 * and from JSON. The writers put their keys out in a fixed order, while the readers act on a key's
 * position in a name table, so the order of keys in the input does not matter. read_session passes
 * nested values to the status, metadata and worktree readers, which all advance the same
 * json::Pull. A new session field needs a line in the writer, an entry in both key tables and a
 * case in the reader.
 */
#include "domain/session.hpp"

#include <array>

#include "domain/record_json.hpp"

namespace skiv {
namespace {

namespace rj = record_json;

// Indexed by SessionStatus::Kind when writing and cast back to it when reading, so the order must
// match that enum: "Paused" is entry 2 and Paused is Kind 2.
constexpr std::array<std::string_view, 6> kStatusNames = {"Creating",  "Active", "Paused",
                                                          "Completed", "Failed", "Archived"};

// A key's position here is its case number in read_session_metadata.
constexpr std::array<std::string_view, 4> kMetadataKeys = {"description", "pr_number", "parent_session",
                                                           "turns"};

// Common index of the two tables below and the cases in read_session. kSessionKeyCount must stay
// last, where it equals 15. For example, kStatus is 5, so entry 5 of both tables has to describe
// "status".
enum SessionKey : std::size_t {
    kId,
    kName,
    kBranch,
    kWorktreePath,
    kTmuxWindow,
    kStatus,
    kClaudeSessionId,
    kTemplate,
    kSystemPromptOverride,
    kCreatedAt,
    kUpdatedAt,
    kAgents,
    kMetadata,
    kIsMain,
    kRepoWorktrees,
    kSessionKeyCount
};
// Leaving out a last entry would still compile and give an empty key name, so extend this together
// with SessionKey.
constexpr std::array<std::string_view, kSessionKeyCount> kSessionKeys = {
    "id",          "name",       "branch",   "worktree_path",          "tmux_window",
    "status",      "claude_session_id",      "template", "system_prompt_override",
    "created_at",  "updated_at", "agents",   "metadata",               "is_main",
    "repo_worktrees"};
// An optional key that is absent keeps the default in Session: an empty optional, false for
// is_main, an empty map for repo_worktrees.
constexpr std::array<bool, kSessionKeyCount> kSessionRequired = {
    true, true, true, true, true, true, false, false, false, true, true, true, true, false, false};

// The keys are repository names rather than a fixed set, so this walks the object itself instead
// of using rj::members.
Result<std::map<std::string, std::filesystem::path>> read_repo_worktrees(json::Pull& p) {
    SKIV_TRY_VOID(p.begin_object("a map"));
    std::map<std::string, std::filesystem::path> out;
    std::string_view k;
    for (;;) {
        SKIV_TRY(bool more, p.next_key(k));
        if (!more) return out;
        // Copied before the path is read, so the name does not depend on the view staying valid
        // once the reader moves on.
        std::string key(k);
        // Also taken before the value is read, so that a duplicate is reported at its key and not
        // after its path.
        const std::size_t key_end = p.key_end();
        SKIV_TRY(std::filesystem::path path, rj::path(p));
        // try_emplace never overwrites: {"api": "/a", "api": "/b"} fails at the second "api". The
        // second path has been read by then, so a bad path there is reported first.
        if (!out.try_emplace(key, std::move(path)).second)
            return p.error_at(key_end, "duplicate field `" + key + "`");
    }
}

}  // namespace

std::string to_text(const SessionStatus& status) {
    if (status.kind == SessionStatus::Failed) return "Failed: " + status.message;
    return std::string(kStatusNames[status.kind]);
}

Session Session::create(std::string name, std::string branch, std::filesystem::path worktree_path,
                        std::string tmux_window) {
    Session s;
    s.id = Uuid::new_v4();
    s.name = std::move(name);
    s.branch = std::move(branch);
    s.worktree_path = std::move(worktree_path);
    s.tmux_window = std::move(tmux_window);
    s.status = SessionStatus::Creating;
    // The clock is read once and copied; a second call could give a slightly later updated_at.
    s.created_at = Instant::now();
    s.updated_at = s.created_at;
    return s;
}

// Failed becomes an object such as {"Failed": "disk full"}, the other kinds a bare string such as
// "Paused". A message set on another kind is not written.
void write_json(json::Writer& w, const SessionStatus& status) {
    if (status.kind == SessionStatus::Failed) {
        w.begin_object();
        w.field("Failed", status.message);
        w.end_object();
    } else {
        w.string(kStatusNames[status.kind]);
    }
}

void write_json(json::Writer& w, const SessionMetadata& m) {
    w.begin_object();
    w.key("description");
    rj::opt_text(w, m.description);
    w.key("pr_number");
    // The key is already out, so a value has to follow; an empty optional becomes null instead of
    // being left out.
    if (m.pr_number) w.u64(*m.pr_number);
    else w.null();
    w.key("parent_session");
    if (m.parent_session) rj::uuid(w, *m.parent_session);
    else w.null();
    w.key("turns");
    if (m.turns) w.u64(*m.turns);
    else w.null();
    w.end_object();
}

// On failure this returns in the middle of an object, so the writer's contents are incomplete and
// must be discarded.
Result<void> write_json(json::Writer& w, const Session& s) {
    w.begin_object();
    w.key("id");
    rj::uuid(w, s.id);
    w.field("name", s.name);
    w.field("branch", s.branch);
    w.key("worktree_path");
    SKIV_TRY_VOID(rj::path(w, s.worktree_path));
    w.field("tmux_window", s.tmux_window);
    w.key("status");
    write_json(w, s.status);
    w.key("claude_session_id");
    rj::opt_text(w, s.claude_session_id);
    w.key("template");
    rj::opt_text(w, s.template_name);
    w.key("system_prompt_override");
    rj::opt_text(w, s.system_prompt_override);
    w.key("created_at");
    rj::instant(w, s.created_at);
    w.key("updated_at");
    rj::instant(w, s.updated_at);
    w.key("agents");
    w.begin_array();
    for (const Uuid& id : s.agents) rj::uuid(w, id);
    w.end_array();
    w.key("metadata");
    write_json(w, s.metadata);
    w.key("is_main");
    w.boolean(s.is_main);
    w.key("repo_worktrees");
    w.begin_object();
    for (const auto& [repo, path] : s.repo_worktrees) {
        w.key(repo);
        SKIV_TRY_VOID(rj::path(w, path));
    }
    w.end_object();
    w.end_object();
    return {};
}

Result<SessionStatus> read_session_status(json::Pull& p) {
    SKIV_TRY(rj::Variant v, rj::variant(p, "enum SessionStatus", kStatusNames, SessionStatus::Failed));
    // The cast holds only while kStatusNames and Kind have the same order and length.
    SessionStatus s(static_cast<SessionStatus::Kind>(v.index));
    s.message = std::move(v.message);
    return s;
}

// No rj::require call follows, so every key may be missing, and an empty object gives four empty
// optionals.
Result<SessionMetadata> read_session_metadata(json::Pull& p) {
    SessionMetadata m;
    std::array<bool, kMetadataKeys.size()> seen;
    SKIV_TRY_VOID(rj::members(p, "struct SessionMetadata", kMetadataKeys, seen, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: { SKIV_TRY(m.description, rj::opt_text(p)); break; }
            // rj::optional wraps the number reader because write_json puts out null for an empty
            // value.
            case 1: { SKIV_TRY(m.pr_number, rj::optional(p, [](json::Pull& pp) { return pp.u64(); })); break; }
            case 2: { SKIV_TRY(m.parent_session, rj::optional(p, [](json::Pull& pp) { return rj::uuid(pp); })); break; }
            // Read as 32 bits to fit the field, although write_json sends it through the 64-bit
            // writer.
            case 3: { SKIV_TRY(m.turns, rj::optional(p, [](json::Pull& pp) { return pp.u32(); })); break; }
        }
        return {};
    }));
    return m;
}

Result<Session> read_session(json::Pull& p) {
    Session s;
    std::array<bool, kSessionKeyCount> seen;
    // Each case has its own braces to keep whatever SKIV_TRY declares local to it. An error
    // returned here ends the whole read.
    auto on = [&](std::size_t i) -> Result<void> {
        switch (i) {
            case kId: { SKIV_TRY(s.id, rj::uuid(p)); break; }
            case kName: { SKIV_TRY(s.name, rj::text(p)); break; }
            case kBranch: { SKIV_TRY(s.branch, rj::text(p)); break; }
            case kWorktreePath: { SKIV_TRY(s.worktree_path, rj::path(p)); break; }
            case kTmuxWindow: { SKIV_TRY(s.tmux_window, rj::text(p)); break; }
            case kStatus: { SKIV_TRY(s.status, read_session_status(p)); break; }
            case kClaudeSessionId: { SKIV_TRY(s.claude_session_id, rj::opt_text(p)); break; }
            case kTemplate: { SKIV_TRY(s.template_name, rj::opt_text(p)); break; }
            case kSystemPromptOverride: { SKIV_TRY(s.system_prompt_override, rj::opt_text(p)); break; }
            case kCreatedAt: { SKIV_TRY(s.created_at, rj::instant(p)); break; }
            case kUpdatedAt: { SKIV_TRY(s.updated_at, rj::instant(p)); break; }
            case kAgents: { SKIV_TRY(s.agents, rj::list(p, [](json::Pull& pp) { return rj::uuid(pp); })); break; }
            case kMetadata: { SKIV_TRY(s.metadata, read_session_metadata(p)); break; }
            case kIsMain: { SKIV_TRY(s.is_main, p.boolean()); break; }
            case kRepoWorktrees: { SKIV_TRY(s.repo_worktrees, read_repo_worktrees(p)); break; }
        }
        return {};
    };
    SKIV_TRY_VOID(rj::members(p, "struct Session", kSessionKeys, seen, on));
    // Must come after rj::members, which records the keys it met in seen. A bad value is therefore
    // reported before a missing key.
    SKIV_TRY_VOID(rj::require(p, kSessionKeys, seen, kSessionRequired));
    return s;
}

}  // namespace skiv
