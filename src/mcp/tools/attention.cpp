/*
 * Reports which sessions need the user's attention. The cached state gives the sessions and tmux
 * gives the panes; the two are matched by window name, and each matching pane is classified in
 * turn. Sessions with a reason become events in the reply, in state order.
 */
#include "mcp/tools/attention.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attention/attention.hpp"
#include "infra/state/state_manager.hpp"
#include "infra/tmux/controller.hpp"
#include "mcp/tools/dispatch.hpp"
#include "util/log.hpp"

namespace skiv::mcp::tools::workspace {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "skiv::mcp::tools::workspace";
constexpr std::uint32_t kCaptureLines = 10;

struct Event {
    std::string_view reason;
    std::string_view description;
};

// The views point to string literals, so an Event can be kept freely. The empty one at the end is
// for a value outside the enum.
Event event_of(attention::Reason reason) {
    switch (reason) {
        case attention::Reason::ProcessExited:
            return {"process_exited", "Claude process has exited, pane is at shell prompt"};
        case attention::Reason::PermissionPrompt:
            return {"permission_prompt", "Session is waiting for permission/confirmation"};
        case attention::Reason::IdleAtPrompt: return {"idle_at_prompt", "Claude is idle at its input prompt"};
    }
    return {};
}

}  // namespace

asio::awaitable<Result<ToolResult>> get_attention_events(const ServerContext& ctx, const ToolArgs&) {
    // Held to the end because state refers into it across the awaits below.
    SKIV_CO_TRY(StateCache::Snapshot snapshot, ctx.load_state());
    const WorkspaceState& state = *snapshot;

    std::vector<tmux::PaneInfo> panes;
    auto listed = co_await TmuxController().list_panes(state.tmux_session_name);
    // A failed listing is not an error for the client: panes stays empty, and the reply has a
    // total of 0.
    if (listed) panes = std::move(*listed);
    else
        log::warn(kTarget, "failed to snapshot tmux session for attention detection",
                  {{"error", listed.error().text()}});

    // Only the first listed pane of each window name counts.
    std::map<std::string, const tmux::PaneInfo*> first_pane;
    // emplace keeps an existing entry. The pointers lead into panes, which must not change from
    // here on.
    for (const tmux::PaneInfo& pane : panes) first_pane.emplace(pane.window_name, &pane);

    Json events = Json::array();
    for (const Session& session : state.sessions) {
        auto found = first_pane.find(session.name);
        if (found == first_pane.end()) continue;
        std::optional<attention::Reason> reason = co_await attention::classify(*found->second, kCaptureLines);
        if (!reason) continue;
        const Event event = event_of(*reason);
        Json item = Json::object();
        item["description"] = event.description;
        item["reason"] = event.reason;
        item["session_name"] = session.name;
        events.push_back(std::move(item));
    }

    Json reply = Json::object();
    // Counted before the move, which leaves events empty.
    reply["total"] = events.size();
    reply["events"] = std::move(events);
    co_return reply_pretty_only(reply);
}

}  // namespace skiv::mcp::tools::workspace
