/*
 * Declares every tool as a constant row that ties its name to its parameters, handler, description
 * and traits. The same rows serve both sides of the protocol: all_tools turns them into the
 * definitions and schemas a client is shown, and find_tool gives dispatch the row by which it
 * decodes and runs a call. Adding a tool therefore means a parameter array, if it takes arguments,
 * and a row. Since schema and decoding read the same parameter list, they agree on which arguments
 * are required.
 */
#include "mcp/tools/table.hpp"

#include "mcp/tools/agents.hpp"
#include "mcp/tools/attention.hpp"
#include "mcp/tools/create_session.hpp"
#include "mcp/tools/sessions.hpp"
#include "mcp/tools/shell.hpp"
#include "mcp/tools/spawn_agent_tool.hpp"
#include "mcp/tools/workspace.hpp"

namespace skiv::mcp::tools {
namespace {

// The false is the parameter's optional field: a call without this text, or with another type in
// its place, is refused before the handler runs.
constexpr ToolParam required(std::string_view key, std::string_view description) {
    return {key, ArgKind::Text, false, description};
}
// A required text naming a file: refused when it holds a NUL byte.
constexpr ToolParam required_path(std::string_view key, std::string_view description) {
    // The trailing true is what sets a path apart from the plain required text above.
    return {key, ArgKind::Text, false, description, true};
}
// Optional: when absent or not a string it is left unset, and the handler sees no value rather
// than an error.
constexpr ToolParam text(std::string_view key, std::string_view description) {
    return {key, ArgKind::Text, true, description};
}
// Only the boolean true sets it. Flags are marked optional because a missing one simply reads as
// false.
constexpr ToolParam strict_flag(std::string_view key, std::string_view description) {
    return {key, ArgKind::StrictFlag, true, description};
}
// The schema shows the same "boolean" as for a strict flag; the difference lies in decoding, which
// also takes the text "true".
constexpr ToolParam lenient_flag(std::string_view key, std::string_view description) {
    return {key, ArgKind::LenientFlag, true, description};
}
// Decoding accepts integers from 0 up. Anything else counts as absent, so the default named in a
// description has to be applied by the handler.
constexpr ToolParam count(std::string_view key, std::string_view description) {
    return {key, ArgKind::Count, true, description};
}

constexpr ToolTraits kReads{};
// The true is writes_state: dispatch releases the cached state before such a tool runs. A tool
// that changes the state file through the engine belongs here.
constexpr ToolTraits kWrites{true};

// Arguments in the order they are added to each schema (the wire order is
// alphabetical anyway, since schema objects keep their keys sorted); the
// required ones are listed in this order.
constexpr ToolParam kCreateSession[] = {
    required("name", "Session name (used for branch + tmux window)"),
    text("branch", "Branch name (defaults to feat/{name})"),
    text("base", "Base ref to create branch from (defaults to default branch)"),
    text("template", "Agent template to use"),
    text("system_prompt", "System prompt override"),
    strict_flag("headless", "Start in headless mode"),
    text("prompt", "Initial prompt for headless mode"),
};
// The name is matched exactly, and the first session bearing it is the one shown.
constexpr ToolParam kGetSessionDetail[] = {required("name", "Session name")};
constexpr ToolParam kKillSession[] = {
    required("name", "Session name to kill"),
    lenient_flag("force", "Force kill without confirmation"),
    lenient_flag("delete_branch", "Also delete the git branch"),
};
// Without interactive the flag decodes to false, which asks for a headless run.
constexpr ToolParam kSpawnAgent[] = {
    required("prompt", "Task prompt for the agent"),
    text("session_name", "Parent session name"),
    text("template", "Agent template to use"),
    text("name", "Optional name for the agent"),
    strict_flag("interactive", "Run interactively instead of headless"),
};
constexpr ToolParam kListAgents[] = {text("session_name", "Filter by session name")};
// Shared by get_agent_status and get_agent_output, so a change here alters both schemas.
constexpr ToolParam kAgentId[] = {required("agent_id", "Agent ID")};
constexpr ToolParam kKillAgent[] = {required("agent_id", "Agent ID to kill")};
// A single parameter, copied into the four arrays below. It comes first in each, so a call lacking
// both required texts is refused for the session name.
constexpr ToolParam kSessionName = required("session_name", "Session name");
constexpr ToolParam kRunShellCommand[] = {kSessionName, required("command", "Shell command to run")};
constexpr ToolParam kSendPrompt[] = {kSessionName, required("prompt", "Prompt text to send")};
constexpr ToolParam kOpenShell[] = {kSessionName, text("name", "Optional name for the shell pane")};
// The 50 in the description repeats kDefaultLines of the shell tools; the two must be changed
// together.
constexpr ToolParam kReadSessionOutput[] = {kSessionName, count("lines", "Number of lines to read (default 50)")};
// This tool's row carries Missing::IsRequired, so a call without the id is answered "agent_id is
// required" instead of the longer wording the other tools use.
constexpr ToolParam kWaitForAgent[] = {
    required("agent_id", "Agent ID to wait for"),
    count("timeout_secs", "Timeout in seconds (default: 300)"),
};
// Used by open_file, close_file and read_file, which thus share the NUL check.
constexpr ToolParam kRelativePath[] = {required_path("relative_path", "File path relative to workspace root")};

// One row per tool. A tool without a row here is answered as unknown.
constexpr ToolRow kTools[] = {
    {"create_session", kCreateSession, &sessions::create_session,
     "Create a new skiv session (worktree + tmux window + claude agent)", kWrites},
    {"list_sessions", {}, &sessions::list_sessions, "List all active sessions in the workspace", kReads},
    {"get_session_detail", kGetSessionDetail, &sessions::get_session_detail,
     "Get detailed information about a specific session", kReads},
    {"kill_session", kKillSession, &sessions::kill_session, "Kill a session and optionally delete its git branch",
     kWrites},
    {"spawn_agent", kSpawnAgent, &agents::spawn_agent, "Spawn a new agent process within a session", kWrites},
    {"list_agents", kListAgents, &agents::list_agents, "List agents, optionally filtered by session", kReads},
    {"get_agent_status", kAgentId, &agents::get_agent_status, "Get the status of a specific agent", kReads},
    {"get_agent_output", kAgentId, &agents::get_agent_output, "Get the terminal output of an agent", kReads},
    {"kill_agent", kKillAgent, &agents::kill_agent, "Kill a running agent", kWrites},
    {"run_shell_command", kRunShellCommand, &shell::run_shell_command, "Run a shell command in a session's tmux pane",
     kReads},
    {"send_prompt", kSendPrompt, &shell::send_prompt, "Send a prompt to an active Claude session", kReads},
    {"open_shell", kOpenShell, &shell::open_shell, "Open a new shell pane in a session's tmux window", kWrites},
    {"read_session_output", kReadSessionOutput, &shell::read_session_output,
     "Read recent terminal output from a session's tmux pane", kReads},
    {"get_workspace_status", {}, &workspace::get_workspace_status,
     "Get overall workspace status including all sessions and agents", kReads},
    {"wait_for_agent", kWaitForAgent, &workspace::wait_for_agent, "Wait for an agent to complete, with optional timeout",
     {false, Missing::IsRequired}},
    {"get_attention_events", {}, &workspace::get_attention_events,
     "Get recent attention events (agents needing human input)", kReads},
    {"list_open_files", {}, &workspace::list_open_files, "List files currently open in the workspace UI", kReads},
    {"open_file", kRelativePath, &workspace::open_file, "Open a file in the workspace UI by relative path", kWrites},
    {"close_file", kRelativePath, &workspace::close_file, "Close a file tab in the workspace UI", kWrites},
    {"read_file", kRelativePath, &workspace::read_file, "Read the content of a file in the workspace", kReads},
};

// The switch has no default, which lets a compiler warn when a new ArgKind is not handled here.
// The return after it covers values outside the enumeration.
std::string_view schema_type(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return "string";
        case ArgKind::StrictFlag:
        case ArgKind::LenientFlag: return "boolean";
        case ArgKind::Count: return "integer";
    }
    return "string";
}

// Builds the JSON Schema object for one tool by walking its parameters once. For kill_session it
// holds three properties and "required": ["name"].
Json input_schema(const ToolRow& tool) {
    Json schema = Json::object();
    schema["type"] = "object";
    Json properties = Json::object();
    // Hides the helper function of the same name inside this function.
    Json required = Json::array();
    for (const ToolParam& p : tool.params) {
        properties[std::string(p.key)] = Json{{"type", schema_type(p.kind)}, {"description", p.description}};
        if (!p.optional) required.push_back(p.key);
    }
    schema["properties"] = std::move(properties);
    // The key is left out when nothing is required: list_sessions gets empty properties and no
    // "required" at all.
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace

// The span covers a constant with static storage, so rows found through it stay valid for the
// whole run; dispatch relies on this while it awaits a handler.
std::span<const ToolRow> tool_rows() { return kTools; }

// Null when no row has the name, which dispatch answers as an unknown tool.
const ToolRow* find_tool(std::string_view name) { return table::find_row(tool_rows(), name); }

// Definitions come out in table order, with names and descriptions copied into strings of their
// own. The schemas are built anew on each call.
std::vector<ToolDefinition> all_tools() {
    std::vector<ToolDefinition> out;
    out.reserve(std::size(kTools));
    for (const ToolRow& t : kTools)
        out.push_back(ToolDefinition{std::string(t.name), std::string(t.description), input_schema(t)});
    return out;
}

}  // namespace skiv::mcp::tools
