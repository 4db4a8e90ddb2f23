// The agent-progress events of headless runs, and the session id a spawn reports.
#include "commands/agent_progress.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/sessions.hpp"
#include "commands/table.hpp"
#include "common/constants.hpp"
#include "util/text.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop {

using Json = nlohmann::ordered_json;

namespace {

// The first `limit` characters (not bytes) of `s`.
std::string first_chars(std::string_view s, std::size_t limit) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < s.size() && n < limit; ++n)
        i += std::max<std::size_t>(1, text::utf8_sequence_length(s, i));
    return std::string(s.substr(0, std::min(i, s.size())));
}

// The last text or tool use of the message wins.
std::optional<std::string> assistant_content(const claude::AssistantMessage& message) {
    std::optional<std::string> content;
    for (const auto& block : message.content) {
        if (const auto* t = std::get_if<claude::ContentBlock::Text>(&block.value))
            content = first_chars(t->text, kAssistantTextLimit);
        else if (const auto* u = std::get_if<claude::ContentBlock::ToolUse>(&block.value))
            content = "Using " + u->name;
    }
    return content;
}

// The agent program's session id into the agent's record, on the freshest
// state under the state file's lock; a record that is gone is not brought
// back, nor is a workspace whose tab was closed.
boost::asio::awaitable<void> store_session_id(std::shared_ptr<Holders> holders, std::string workspace_id, Uuid agent_id,
                                              std::string session_id) {
    auto root = co_await workspace_root(holders, workspace_id);
    if (!root.ok()) co_return;
    const StateManager store(*root);
    auto apply = [&](WorkspaceState& state) -> Result<void> {
        Agent* agent = state.find_agent_by_id_mut(agent_id);
        if (!agent) return SkivError::agent_not_found(agent_id.to_string());  // nothing to save
        agent->claude_session_id = session_id;
        return {};
    };
    (void)co_await store.update_async(apply);
}

}  // namespace

std::string agent_progress_event(std::string_view workspace_id, std::string_view agent_id,
                                 const claude::ClaudeStreamEvent& event) {
    Json out{{"workspace_id", workspace_id}, {"agent_id", agent_id}};
    Json session_id, content, num_turns;  // null unless set
    std::string type;
    if (const auto* s = event.system()) {
        type = "init";
        session_id = s->session_id;
    } else if (const auto* a = event.assistant()) {
        type = "assistant";
        if (auto c = assistant_content(a->message)) content = std::move(*c);
    } else if (const auto* r = event.result()) {
        type = "result";
        session_id = r->session_id;
        num_turns = r->num_turns;
    }
    out["event_type"] = type;
    out["session_id"] = std::move(session_id);
    out["content"] = std::move(content);
    out["num_turns"] = std::move(num_turns);
    return json_text(out);
}

boost::asio::awaitable<void> forward_spawn_progress(std::shared_ptr<Holders> holders, std::string workspace_id,
                                                    skiv::commands::spawn::ProgressReceiver progress) {
    while (auto item = co_await progress.receive()) {
        const std::string agent_id = item->agent_id.to_string();
        if (const auto* system = item->event.system())
            co_await store_session_id(holders, workspace_id, item->agent_id, system->session_id);
        send_event(holders->app, kAgentProgress, agent_progress_event(workspace_id, agent_id, item->event));
    }
    co_await reload_and_announce(holders, workspace_id);
}

boost::asio::awaitable<void> forward_resume_progress(std::shared_ptr<Holders> holders, std::string workspace_id,
                                                     std::string agent_id, claude::EventReceiver events) {
    while (auto event = co_await events.receive())
        send_event(holders->app, kAgentProgress, agent_progress_event(workspace_id, agent_id, *event));
    co_await reload_and_announce(holders, workspace_id);
}

}  // namespace skiv::desktop
