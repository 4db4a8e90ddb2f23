#include "mcp/tools/attention.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::mcp::tools::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "skiv::mcp::tools::workspace";
constexpr std::uint32_t kCaptureLines = 10;
constexpr std::string_view kIdleMarker = "\xE2\x9D\xAF";  // U+276F

struct Event {
    std::string_view reason;
    std::string_view description;
};

constexpr Event kProcessExited{"process_exited", "Claude process has exited, pane is at shell prompt"};
constexpr Event kPermissionPrompt{"permission_prompt", "Session is waiting for permission/confirmation"};
constexpr Event kIdleAtPrompt{"idle_at_prompt", "Claude is idle at its input prompt"};

bool is_shell(std::string_view command) {
    for (std::string_view shell : {"bash", "zsh", "fish", "sh", "dash"})
        if (command == shell) return true;
    return false;
}

// The event for a session whose window's first pane is `pane`, if any.
asio::awaitable<std::optional<Event>> classify(tmux::PaneInfo pane) {
    std::string command = text::to_lower(pane.current_command);
    if (is_shell(command)) co_return kProcessExited;
    if (command != "claude" && command != "node") co_return std::nullopt;
    auto captured = co_await TmuxController().capture_pane(pane.pane_id, kCaptureLines);
    if (!captured) co_return std::nullopt;  // the pane went away meanwhile: no event
    if (has_permission_prompt(*captured)) co_return kPermissionPrompt;
    if (is_idle_at_prompt(*captured)) co_return kIdleAtPrompt;
    co_return std::nullopt;
}

}  // namespace

bool has_permission_prompt(std::string_view captured) {
    std::vector<std::string_view> all = text::lines(captured);
    std::size_t from = all.size() > 5 ? all.size() - 5 : 0;
    std::string tail;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (i > from) tail += '\n';
        tail += all[i];
    }
    for (std::string_view marker : {"[Y/n]", "[y/N]", "Do you want to", "allow this action"})
        if (tail.find(marker) != std::string::npos) return true;
    return false;
}

bool is_idle_at_prompt(std::string_view captured) {
    std::vector<std::string_view> all = text::lines(captured);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string_view line = text::trim(*it);
        if (line.empty()) continue;
        return line == ">" || line.ends_with(kIdleMarker);
    }
    return false;
}

asio::awaitable<Result<ToolResult>> get_attention_events(const ServerContext& ctx, const Json&) {
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;

    std::vector<tmux::PaneInfo> panes;
    auto listed = co_await TmuxController().list_panes(state.tmux_session_name);
    if (listed) panes = std::move(*listed);
    else
        log::warn(kTarget, "failed to snapshot tmux session for attention detection",
                  {{"error", listed.error().text()}});

    // Only the first listed pane of each window name counts.
    std::map<std::string, const tmux::PaneInfo*> first_pane;
    for (const tmux::PaneInfo& pane : panes) first_pane.emplace(pane.window_name, &pane);

    Json events = Json::array();
    for (const Session& session : state.sessions) {
        auto found = first_pane.find(session.name);
        if (found == first_pane.end()) continue;
        std::optional<Event> event = co_await classify(*found->second);
        if (!event) continue;
        Json item = Json::object();
        item["description"] = event->description;
        item["reason"] = event->reason;
        item["session_name"] = session.name;
        events.push_back(std::move(item));
    }

    Json reply = Json::object();
    reply["total"] = events.size();
    reply["events"] = std::move(events);
    co_return reply_pretty_only(reply);
}

}  // namespace skiv::mcp::tools::workspace
