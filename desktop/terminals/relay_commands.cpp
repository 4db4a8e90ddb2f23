// The relay's commands: connect, disconnect, input and resize.
#include "terminals/relay_commands.hpp"

#include <chrono>

#include "terminals/relay.hpp"
#include "terminals/terminal_io.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop::commands {

namespace {

// A coroutine only so that terminal_input, which is not one, can hand back an error as a Reply.
Reply refuse(SkivError error) { co_return std::move(error); }

// Takes an input that is already queued, so however late this coroutine runs, the order of inputs
// stays the same. A send failure becomes the reply's error.
Reply after_input(std::shared_ptr<pty_bridge::QueuedInput> input) {
    auto sent = co_await pty_bridge::input_sent(std::move(input));
    if (!sent.ok()) co_return std::move(sent).error();
    co_return std::string(kNull);
}

}  // namespace

Reply connect_terminal(std::shared_ptr<Holders> holders, Args args) {
    std::string pane = args.text("paneId");
    SKIV_CO_TRY_VOID(pty_bridge::check_pane_id(pane));
    const auto cols = static_cast<std::uint16_t>(args.number("cols"));
    const auto rows = static_cast<std::uint16_t>(args.number("rows"));
    const bool skip = args.opt_flag("skipResize").value_or(false);
    std::optional<std::uint32_t> scrollback;
    // Left unset when the view names no number, which stands for the whole history; 0 is a limit
    // like any other.
    if (auto lines = args.opt_number("scrollback")) scrollback = static_cast<std::uint32_t>(*lines);
    auto period = pty_bridge::kRelayPeriod;
    // Passed on as given: connect holds it to its bounds, so 10 becomes 50 ms and 5000 becomes
    // 1000 ms.
    if (auto pace = args.opt_number("paceMs")) period = std::chrono::milliseconds(*pace);
    auto id = co_await pty_bridge::connect(holders->pty_bridges, holders->app, std::move(pane), cols, rows, skip,
                                           scrollback, period);
    if (!id.ok()) co_return std::move(id).error();
    // The view can give this id back as connectionId, so that its disconnect spares a relay
    // started later.
    co_return json_text(nlohmann::ordered_json(*id));
}

Reply disconnect_terminal(std::shared_ptr<Holders> holders, Args args) {
    // Not a tmux target here: an id that names no relay is simply no work.
    std::string pane = args.text("paneId");
    // Unset, it stops whichever relay the pane has.
    std::optional<std::uint64_t> connection = args.opt_number("connectionId");
    // Held until the old relay has ended, so a connect, which needs the same lock, cannot start a
    // new one beside it.
    auto manager = co_await holders->pty_bridges->lock();
    co_await manager->disconnect(std::move(pane), connection);
    co_return std::string(kNull);
}

Reply terminal_input(std::shared_ptr<Holders>, Args args) {
    // Not a coroutine: the input joins its pane's queue during the call.
    const std::string& pane = args.text("paneId");
    // Checked before queueing, so a malformed id never gets a lane.
    auto valid = pty_bridge::check_pane_id(pane);
    if (!valid.ok()) return refuse(std::move(valid).error());
    return after_input(pty_bridge::queue_input(pane, args.text("data")));
}

Reply terminal_resize(std::shared_ptr<Holders>, Args args) {
    std::string pane = args.text("paneId");
    SKIV_CO_TRY_VOID(pty_bridge::check_pane_id(pane));
    const auto cols = static_cast<std::uint16_t>(args.number("cols"));
    const auto rows = static_cast<std::uint16_t>(args.number("rows"));
    // The relay learns of the new size from tmux and sends the pane afresh.
    auto resized = co_await pty_bridge::resize_pane(pane, cols, rows);
    if (!resized.ok()) co_return std::move(resized).error();
    // False means the pane shares its window and was not sized; waiting would just use up the 300
    // ms.
    if (*resized) {
        bool sized = co_await pty_bridge::wait_for_pane_dimensions(pane, cols, rows, std::chrono::milliseconds(300));
        (void)sized;
    }
    co_return std::string(kNull);
}

}  // namespace skiv::desktop::commands
