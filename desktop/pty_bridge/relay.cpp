/*
 * Polls a tmux pane from a coroutine on its own strand and emits what it finds as terminal
 * payloads. Connecting puts a fresh entry into the manager and spawns the task, which shares the
 * row count, the stop flag and the finished event with that entry and owns the rest of its state.
 * The first tick sends the clear payload and the history ahead of the first frame; after that, a
 * capture that differs from the last one becomes a scroll count and then a frame.
 */
#include "pty_bridge/relay.hpp"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/command_table.hpp"
#include "pty_bridge/frames.hpp"
#include "pty_bridge/terminal_io.hpp"
#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace asio = boost::asio;

namespace {

struct RelayState {
    desktop::AppHandle app;
    std::string pane_id;
    std::string event;
    // Shared with the manager's entry, so a new row count stored there reaches the running relay
    // without a restart.
    std::shared_ptr<std::atomic<std::uint16_t>> rows;
    std::string last_screen;
    bool first_tick_done = false;
    // The capture error written last; written again only when it changes.
    std::optional<std::string> last_error;
};

void emit(const RelayState& st, std::string_view payload) {
    if (!st.app.emit) return;
    try {
        st.app.emit(st.event, desktop::json_text(nlohmann::ordered_json(std::string(payload))));
    } catch (...) {
        // a refused emission is no concern of the relay
    }
}

asio::awaitable<void> first_tick(RelayState& st) {
    emit(st, kClearPayload);
    std::vector<std::string> args{"capture-pane", "-p", "-e", "-S", "-", "-t", st.pane_id};
    auto history = co_await tmux_once(std::move(args));
    if (!history.ok() || !history->status.success()) co_return;
    std::string decoded = text::lossy_utf8(history->out);
    std::string_view trimmed = text::trim_end(decoded);
    // A failed or blank history just ends this step; the screen capture that follows in the same
    // tick still paints the pane.
    if (trimmed.empty()) co_return;
    emit(st, std::string(trimmed) + "\n");
    diagnostic("[pty-bridge] sent " + std::to_string(text::lines(trimmed).size()) + " lines of history to " +
               st.event);
}

asio::awaitable<void> screen_step(RelayState& st) {
    std::vector<std::string> args{"capture-pane", "-p", "-e", "-t", st.pane_id};
    auto capture = co_await tmux_once(std::move(args));
    std::optional<std::string> error;
    if (!capture.ok()) error = capture.error().message();
    else if (!capture->status.success()) error = "capture-pane failed: " + text::lossy_utf8(capture->err);
    if (error) {
        // A vanished pane fails at every tick; say so once, and again only
        // when the failure reads differently.
        if (error != st.last_error) diagnostic("[pty-bridge] capture-pane error: " + *error);
        st.last_error = std::move(error);
        co_return;
    }
    // Forgotten after a good capture, so the same error is reported again if it comes back later.
    st.last_error.reset();
    std::string screen = text::lossy_utf8(capture->out);
    if (screen == st.last_screen) co_return;
    const std::uint16_t rows = st.rows->load(std::memory_order_relaxed);
    const std::size_t delta = compute_scroll_delta(st.last_screen, screen, rows);
    // On the first frame the last screen is empty, which makes the scroll count 0: the history
    // already sent is not pushed up again.
    emit(st, build_frame(screen, rows, delta));
    st.last_screen = std::move(screen);
}

asio::awaitable<void> relay_loop(RelayState st, std::shared_ptr<desktop::RelayStop> stop) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // The cancel is posted to the relay's strand because a timer must not be touched from two
    // threads at once. It wakes a pending wait, so stopping need not last until the next tick.
    stop->on_set([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        if (stop->is_set()) break;
        timer->expires_at(due);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stop->is_set()) break;
        // Cancelled without a stop: wait again for the same due time.
        if (ec) continue;
        // Ticks that fell behind fire at once, one per pass, until caught up.
        due += kRelayPeriod;
        if (!st.first_tick_done) {
            st.first_tick_done = true;
            co_await first_tick(st);
        }
        co_await screen_step(st);
    }
    diagnostic("[pty-bridge] relay stopped for " + st.pane_id);
}

asio::awaitable<void> relay_task(RelayState st, std::shared_ptr<desktop::RelayStop> stop,
                                 std::shared_ptr<AsyncEvent> finished) {
    try {
        co_await relay_loop(std::move(st), std::move(stop));
    } catch (...) {
        // an abnormal end is not reported; the waiter only needs the end
    }
    // Reached after a throw as well, or whoever waits for the relay's end would wait forever.
    finished->set();
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> connect(SharedLocked<desktop::PtyBridgeManager> manager,
                                               desktop::AppHandle app, std::string pane_id, std::uint16_t cols,
                                               std::uint16_t rows, bool skip_resize) {
    if (!skip_resize) {
        auto resized = co_await resize_pane(pane_id, cols, rows);
        if (!resized.ok()) co_return std::move(resized).error();
        // A pane that has not reached the size in time is relayed all the same.
        bool sized = co_await wait_for_pane_dimensions(pane_id, cols, rows, std::chrono::milliseconds(500));
        (void)sized;
    }
    auto ex = co_await asio::this_coro::executor;
    // Held until the new relay is stored, so that two connects for one pane cannot both start a
    // relay and leave one without an entry.
    auto held = co_await manager->lock();
    if (held->relays.count(pane_id)) co_await held->disconnect(pane_id, std::nullopt);
    const std::uint64_t id = held->next_connection_id++;
    diagnostic("[pty-bridge] connecting to pane " + pane_id + " (rows=" + std::to_string(rows) + ")");

    desktop::PaneRelay relay;
    relay.connection_id = id;
    relay.rows->store(rows);
    RelayState st;
    st.app = std::move(app);
    st.pane_id = pane_id;
    st.event = output_event_name(pane_id);
    st.rows = relay.rows;
    asio::co_spawn(asio::make_strand(ex), relay_task(std::move(st), relay.cancel, relay.finished), asio::detached);
    held->relays.insert_or_assign(pane_id, std::move(relay));
    co_return id;
}

}  // namespace skiv::pty_bridge
