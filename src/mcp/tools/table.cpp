#include "mcp/tools/table.hpp"

#include <span>
#include <string_view>

namespace skiv::mcp::tools {
namespace {

struct Arg {
    std::string_view name;
    std::string_view type;
    std::string_view description;
};

struct Tool {
    std::string_view name;
    std::string_view description;
    std::span<const Arg> args;
    std::span<const std::string_view> required;
};

// Arguments in the order they are added to each schema (the wire order is
// alphabetical anyway, since schema objects keep their keys sorted).
constexpr Arg kCreateSession[] = {
    {"name", "string", "Session name (used for branch + tmux window)"},
    {"branch", "string", "Branch name (defaults to feat/{name})"},
    {"base", "string", "Base ref to create branch from (defaults to default branch)"},
    {"template", "string", "Agent template to use"},
    {"system_prompt", "string", "System prompt override"},
    {"headless", "boolean", "Start in headless mode"},
    {"prompt", "string", "Initial prompt for headless mode"},
};
constexpr Arg kGetSessionDetail[] = {{"name", "string", "Session name"}};
constexpr Arg kKillSession[] = {
    {"name", "string", "Session name to kill"},
    {"force", "boolean", "Force kill without confirmation"},
    {"delete_branch", "boolean", "Also delete the git branch"},
};
constexpr Arg kSpawnAgent[] = {
    {"prompt", "string", "Task prompt for the agent"},
    {"session_name", "string", "Parent session name"},
    {"template", "string", "Agent template to use"},
    {"name", "string", "Optional name for the agent"},
    {"interactive", "boolean", "Run interactively instead of headless"},
};
constexpr Arg kListAgents[] = {{"session_name", "string", "Filter by session name"}};
constexpr Arg kAgentId[] = {{"agent_id", "string", "Agent ID"}};
constexpr Arg kKillAgent[] = {{"agent_id", "string", "Agent ID to kill"}};
constexpr Arg kRunShellCommand[] = {
    {"session_name", "string", "Session name"},
    {"command", "string", "Shell command to run"},
};
constexpr Arg kSendPrompt[] = {
    {"session_name", "string", "Session name"},
    {"prompt", "string", "Prompt text to send"},
};
constexpr Arg kOpenShell[] = {
    {"session_name", "string", "Session name"},
    {"name", "string", "Optional name for the shell pane"},
};
constexpr Arg kReadSessionOutput[] = {
    {"session_name", "string", "Session name"},
    {"lines", "integer", "Number of lines to read (default 50)"},
};
constexpr Arg kWaitForAgent[] = {
    {"agent_id", "string", "Agent ID to wait for"},
    {"timeout_secs", "integer", "Timeout in seconds (default: 300)"},
};
constexpr Arg kRelativePath[] = {{"relative_path", "string", "File path relative to workspace root"}};

constexpr std::string_view kReqName[] = {"name"};
constexpr std::string_view kReqPrompt[] = {"prompt"};
constexpr std::string_view kReqAgentId[] = {"agent_id"};
constexpr std::string_view kReqSessionCommand[] = {"session_name", "command"};
constexpr std::string_view kReqSessionPrompt[] = {"session_name", "prompt"};
constexpr std::string_view kReqSession[] = {"session_name"};
constexpr std::string_view kReqRelativePath[] = {"relative_path"};

constexpr Tool kTools[] = {
    {"create_session", "Create a new skiv session (worktree + tmux window + claude agent)", kCreateSession, kReqName},
    {"list_sessions", "List all active sessions in the workspace", {}, {}},
    {"get_session_detail", "Get detailed information about a specific session", kGetSessionDetail, kReqName},
    {"kill_session", "Kill a session and optionally delete its git branch", kKillSession, kReqName},
    {"spawn_agent", "Spawn a new agent process within a session", kSpawnAgent, kReqPrompt},
    {"list_agents", "List agents, optionally filtered by session", kListAgents, {}},
    {"get_agent_status", "Get the status of a specific agent", kAgentId, kReqAgentId},
    {"get_agent_output", "Get the terminal output of an agent", kAgentId, kReqAgentId},
    {"kill_agent", "Kill a running agent", kKillAgent, kReqAgentId},
    {"run_shell_command", "Run a shell command in a session's tmux pane", kRunShellCommand, kReqSessionCommand},
    {"send_prompt", "Send a prompt to an active Claude session", kSendPrompt, kReqSessionPrompt},
    {"open_shell", "Open a new shell pane in a session's tmux window", kOpenShell, kReqSession},
    {"read_session_output", "Read recent terminal output from a session's tmux pane", kReadSessionOutput, kReqSession},
    {"get_workspace_status", "Get overall workspace status including all sessions and agents", {}, {}},
    {"wait_for_agent", "Wait for an agent to complete, with optional timeout", kWaitForAgent, kReqAgentId},
    {"get_attention_events", "Get recent attention events (agents needing human input)", {}, {}},
    {"list_open_files", "List files currently open in the workspace UI", {}, {}},
    {"open_file", "Open a file in the workspace UI by relative path", kRelativePath, kReqRelativePath},
    {"close_file", "Close a file tab in the workspace UI", kRelativePath, kReqRelativePath},
    {"read_file", "Read the content of a file in the workspace", kRelativePath, kReqRelativePath},
};

Json input_schema(const Tool& tool) {
    Json schema = Json::object();
    schema["type"] = "object";
    Json properties = Json::object();
    for (const Arg& a : tool.args)
        properties[std::string(a.name)] = Json{{"type", a.type}, {"description", a.description}};
    schema["properties"] = std::move(properties);
    if (!tool.required.empty()) {
        Json required = Json::array();
        for (std::string_view r : tool.required) required.push_back(r);
        schema["required"] = std::move(required);
    }
    return schema;
}

}  // namespace

std::vector<ToolDefinition> all_tools() {
    std::vector<ToolDefinition> out;
    out.reserve(std::size(kTools));
    for (const Tool& t : kTools)
        out.push_back(ToolDefinition{std::string(t.name), std::string(t.description), input_schema(t)});
    return out;
}

}  // namespace skiv::mcp::tools
