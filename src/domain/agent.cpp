/*
 * Builds new agents and converts agents, their modes, statuses and results to display text and
 * JSON, and back from JSON. Enum values index the name tables in both directions, so reading and
 * writing share one spelling. A record is read in two steps: rj::members walks the object and
 * hands each known key's index to a handler, then rj::require looks for absent mandatory keys.
 * That order matters, since the first step fills the `seen` flags the second one tests.
 */
#include "domain/agent.hpp"

#include <array>

#include "domain/record_json.hpp"

namespace skiv {
namespace {

namespace rj = record_json;

// Entries must stay in the order of the enumerators: writing indexes the table by enum value, and
// reading casts the index found back to the enum.
constexpr std::array<std::string_view, 3> kModeNames = {"Headless", "Interactive", "Shell"};
constexpr std::array<std::string_view, 5> kStatusNames = {"Queued", "Running", "Completed", "Failed",
                                                          "Ingested"};

// A key's position here is its case number in read_agent_result and its slot in kResultRequired,
// so the three must change together.
constexpr std::array<std::string_view, 5> kResultKeys = {"success", "summary", "duration_ms",
                                                         "session_id", "raw_result"};
constexpr std::array<bool, 5> kResultRequired = {true, true, true, true, false};

// The values index kAgentKeys, kAgentRequired and the `seen` flags, and kAgentKeyCount has to stay
// last because it sizes those arrays. A new field needs an entry at the same position in both
// tables and a case in read_agent.
enum AgentKey : std::size_t {
    kId,
    kParentSession,
    kName,
    kMode,
    kStatus,
    kTemplate,
    kPrompt,
    kSystemPrompt,
    kWorktreePath,
    kTmuxPane,
    kPid,
    kClaudeSessionId,
    kOutputFile,
    kResult,
    kCreatedAt,
    kCompletedAt,
    kAgentKeyCount
};
// The array size comes from the enum, so too many names fail to compile, but a forgotten one does
// not: the later names shift and the last slot becomes an empty view.
constexpr std::array<std::string_view, kAgentKeyCount> kAgentKeys = {
    "id",        "parent_session", "name", "mode",         "status",      "template",
    "prompt",    "system_prompt",  "worktree_path",        "tmux_pane",   "pid",
    "claude_session_id",           "output_file",          "result",      "created_at",
    "completed_at"};
// The false entries are exactly the fields held as std::optional in Agent. Their keys may be left
// out of the JSON, while an absent required key is an error.
constexpr std::array<bool, kAgentKeyCount> kAgentRequired = {
    true, true, true, true, true, false, true, false, true, false, false, false, true, false, true, false};

}  // namespace

std::string_view to_text(AgentMode mode) {
    switch (mode) {
        case AgentMode::Headless: return "headless";
        case AgentMode::Interactive: return "interactive";
        case AgentMode::Shell: return "shell";
    }
    // Reached only by a value outside the three enumerators, for example one made by a cast.
    return "headless";
}

// The index is not range-checked, so `mode` must be a declared enumerator.
std::string_view debug_text(AgentMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

// A failure with message "timeout" gives "Failed: timeout"; for the other kinds the message is
// ignored.
std::string to_text(const AgentStatus& status) {
    if (status.kind == AgentStatus::Failed) return "Failed: " + status.message;
    return std::string(kStatusNames[status.kind]);
}

// The name, prompt and worktree path are taken by value and moved in, so a caller can hand over
// its strings without a copy. Optional fields stay empty.
Agent Agent::create(const Uuid& parent_session, std::string name, AgentMode mode, std::string prompt,
                    std::filesystem::path worktree_path, const std::filesystem::path& agents_dir) {
    Agent a;
    a.id = Uuid::new_v4();
    a.parent_session = parent_session;
    a.name = std::move(name);
    a.mode = mode;
    a.status = AgentStatus::Queued;
    a.prompt = std::move(prompt);
    a.worktree_path = std::move(worktree_path);
    // The path contains the id, so the id has to be assigned before this line.
    a.output_file = agents_dir / a.id.to_string() / "output.json";
    a.created_at = Instant::now();
    return a;
}

void write_json(json::Writer& w, AgentMode mode) { w.string(debug_text(mode)); }

// A failure is written as an object, {"Failed":"timeout"}, and other kinds as a bare string such
// as "Running". A message set on another kind is not written.
void write_json(json::Writer& w, const AgentStatus& status) {
    if (status.kind == AgentStatus::Failed) {
        w.begin_object();
        w.field("Failed", status.message);
        w.end_object();
    } else {
        w.string(kStatusNames[status.kind]);
    }
}

void write_json(json::Writer& w, const AgentResult& result) {
    w.begin_object();
    w.key("success");
    w.boolean(result.success);
    w.field("summary", result.summary);
    w.key("duration_ms");
    w.u64(result.duration_ms);
    w.field("session_id", result.session_id);
    w.key("raw_result");
    rj::opt_text(w, result.raw_result);
    w.end_object();
}

// A path failure returns in the middle of the object, with earlier members already sent to the
// writer, so the caller must not use that output.
Result<void> write_json(json::Writer& w, const Agent& a) {
    w.begin_object();
    w.key("id");
    rj::uuid(w, a.id);
    w.key("parent_session");
    rj::uuid(w, a.parent_session);
    w.field("name", a.name);
    w.key("mode");
    write_json(w, a.mode);
    w.key("status");
    write_json(w, a.status);
    w.key("template");
    rj::opt_text(w, a.template_name);
    w.field("prompt", a.prompt);
    w.key("system_prompt");
    rj::opt_text(w, a.system_prompt);
    w.key("worktree_path");
    SKIV_TRY_VOID(rj::path(w, a.worktree_path));
    w.key("tmux_pane");
    rj::opt_text(w, a.tmux_pane);
    w.key("pid");
    if (a.pid) w.u64(*a.pid);
    else w.null();
    w.key("claude_session_id");
    rj::opt_text(w, a.claude_session_id);
    w.key("output_file");
    SKIV_TRY_VOID(rj::path(w, a.output_file));
    w.key("result");
    if (a.result) write_json(w, *a.result);
    else w.null();
    w.key("created_at");
    rj::instant(w, a.created_at);
    w.key("completed_at");
    if (a.completed_at) rj::instant(w, *a.completed_at);
    else w.null();
    w.end_object();
    return {};
}

Result<AgentMode> read_agent_mode(json::Pull& p) {
    SKIV_TRY(rj::Variant v, rj::variant(p, "enum AgentMode", kModeNames));
    return static_cast<AgentMode>(v.index);
}

Result<AgentStatus> read_agent_status(json::Pull& p) {
    // Naming Failed as the message variant makes {"Failed":"timeout"} readable and a bare "Failed"
    // an error. "Running" gives index 1, which the cast below turns into AgentStatus::Running.
    SKIV_TRY(rj::Variant v, rj::variant(p, "enum AgentStatus", kStatusNames, AgentStatus::Failed));
    AgentStatus s(static_cast<AgentStatus::Kind>(v.index));
    s.message = std::move(v.message);
    return s;
}

Result<AgentResult> read_agent_result(json::Pull& p) {
    AgentResult out;
    std::array<bool, kResultKeys.size()> seen;
    // `seen` needs no initial value because members() clears it before reading the first key. An
    // error returned by the handler ends the walk.
    SKIV_TRY_VOID(rj::members(p, "struct AgentResult", kResultKeys, seen, [&](std::size_t i) -> Result<void> {
        switch (i) {
            case 0: { SKIV_TRY(out.success, p.boolean()); break; }
            case 1: { SKIV_TRY(out.summary, rj::text(p)); break; }
            case 2: { SKIV_TRY(out.duration_ms, p.u64()); break; }
            case 3: { SKIV_TRY(out.session_id, rj::text(p)); break; }
            case 4: { SKIV_TRY(out.raw_result, rj::opt_text(p)); break; }
        }
        return {};
    }));
    // raw_result is the one key that may be missing; it then stays empty, just as it does for an
    // explicit null.
    SKIV_TRY_VOID(rj::require(p, kResultKeys, seen, kResultRequired));
    return out;
}

Result<Agent> read_agent(json::Pull& p) {
    Agent a;
    std::array<bool, kAgentKeyCount> seen;
    // The handler can assign without looking for repeats, since members() refuses a second
    // occurrence of a key before calling it. Keys may come in any order.
    auto on = [&](std::size_t i) -> Result<void> {
        switch (i) {
            case kId: { SKIV_TRY(a.id, rj::uuid(p)); break; }
            case kParentSession: { SKIV_TRY(a.parent_session, rj::uuid(p)); break; }
            case kName: { SKIV_TRY(a.name, rj::text(p)); break; }
            case kMode: { SKIV_TRY(a.mode, read_agent_mode(p)); break; }
            case kStatus: { SKIV_TRY(a.status, read_agent_status(p)); break; }
            case kTemplate: { SKIV_TRY(a.template_name, rj::opt_text(p)); break; }
            case kPrompt: { SKIV_TRY(a.prompt, rj::text(p)); break; }
            case kSystemPrompt: { SKIV_TRY(a.system_prompt, rj::opt_text(p)); break; }
            case kWorktreePath: { SKIV_TRY(a.worktree_path, rj::path(p)); break; }
            case kTmuxPane: { SKIV_TRY(a.tmux_pane, rj::opt_text(p)); break; }
            // Read as 32 bits to match the field, though the writer puts it out through the 64-bit
            // call.
            case kPid: { SKIV_TRY(a.pid, rj::optional(p, [](json::Pull& pp) { return pp.u32(); })); break; }
            case kClaudeSessionId: { SKIV_TRY(a.claude_session_id, rj::opt_text(p)); break; }
            case kOutputFile: { SKIV_TRY(a.output_file, rj::path(p)); break; }
            case kResult: { SKIV_TRY(a.result, rj::optional(p, read_agent_result)); break; }
            case kCreatedAt: { SKIV_TRY(a.created_at, rj::instant(p)); break; }
            case kCompletedAt: { SKIV_TRY(a.completed_at, rj::optional(p, [](json::Pull& pp) { return rj::instant(pp); })); break; }
        }
        return {};
    };
    // Must run before require(), which reads `seen` and reports a missing field at the position
    // where this walk ended.
    SKIV_TRY_VOID(rj::members(p, "struct Agent", kAgentKeys, seen, on));
    SKIV_TRY_VOID(rj::require(p, kAgentKeys, seen, kAgentRequired));
    return a;
}

}  // namespace skiv
