// The relay of one pane to the interface's terminal.
#include "terminals/relay.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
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

#include "commands/table.hpp"
#include "infra/tmux/control.hpp"
#include "terminals/change_signal.hpp"
#include "terminals/frames.hpp"
#include "terminals/terminal_io.hpp"
#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// History lines kept to find where a full history continues.
constexpr std::size_t kTailLines = 8;
// Near the history limit tmux's count does not follow the scrolling: this
// many of the newest history lines are searched for the ones sent last
// first, then all of them.
constexpr long kLimitWindow = 256;
// Reads whose history count moved between the facts and the captures are
// tried again this often before the pane is sent afresh.
constexpr int kRoundTries = 4;

// What the interface's terminal holds, as far as this relay sent it.
struct Mirror {
    bool synced = false;
    std::uint16_t cols = 0, rows = 0;
    long history = 0;               // tmux's count of the pane's history lines
    std::vector<std::string> tail;  // the newest of them
    std::optional<Painted> shown;   // the screen as the frame sent last left it
};

struct RelayCore {
    desktop::AppHandle app;
    std::string pane_id;
    std::string event;
    std::string size_event;
    std::string gone_event;
    std::shared_ptr<desktop::RelayStop> stop;
    asio::any_io_executor strand;
    asio::steady_timer timer;
    // The most history lines the view keeps; all when unset.
    std::optional<std::uint32_t> keep;
    // The least time between two looks.
    std::chrono::milliseconds period = kRelayPeriod;
    Mirror mirror;
    std::shared_ptr<std::atomic<long>> looks;
    // Tells of the pane's output; null while the pane is polled.
    std::unique_ptr<ChangeSignal> signal;
    bool signalled = false;  // the signal is ready and not lost
    // No signal because of a pipe that is not ours (or ours went): signalled
    // again once the pane has no pipe.
    bool other_pipe = false;
    std::optional<bool> piped;  // whether the pane had a pipe at the last look
    // The tmux server the pane id belongs to ("pid start-time"); a pane id of
    // another server names another pane.
    std::string server;
    bool gone = false;  // the server was replaced: the relay ends
    bool dirty = true;       // the pane may have changed since the last look
    bool idle = false;       // waiting for a notice (a notice may wake it)
    // The capture error written last; written again only when it changes.
    std::optional<std::string> last_error;

    explicit RelayCore(asio::any_io_executor ex) : strand(ex), timer(ex) {}

    void emit_to(const std::string& name, const nlohmann::ordered_json& payload) const {
        desktop::send_event(app, name, desktop::json_text(payload));
    }
    void emit(std::string_view payload) const { emit_to(event, nlohmann::ordered_json(std::string(payload))); }

    void report(std::optional<std::string> error) {
        // A vanished pane fails at every look; say so once, and again only
        // when the failure reads differently.
        if (error && error != last_error) diagnostic("[pty-bridge] capture-pane error: " + *error);
        last_error = std::move(error);
    }
};

std::optional<std::string> failure(const Result<proc::Output>& ran) {
    if (!ran.ok()) return ran.error().message();
    if (!ran->status.success()) return "capture-pane failed: " + text::lossy_utf8(ran->err);
    return std::nullopt;
}

std::vector<std::string> facts_command(const std::string& pane) {
    return {"display-message", "-p", "-t", pane, std::string(kFactsFormat)};
}

std::vector<std::string_view> last_lines(const std::vector<std::string_view>& lines, std::size_t n) {
    return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

// Where the lines sent last (`tail`) end in `lines`, the newest history
// lines: the last place they all match; nullopt when they are not there.
std::optional<std::size_t> tail_end(const std::vector<std::string_view>& lines, const std::vector<std::string>& tail) {
    if (tail.empty() || tail.size() > lines.size()) return std::nullopt;
    for (std::size_t end = lines.size(); end >= tail.size(); --end) {
        bool same = true;
        for (std::size_t k = 0; k < tail.size() && same; ++k)
            same = lines[end - tail.size() + k] == tail[k];
        if (same) return end;
    }
    return std::nullopt;
}

void remember_tail(Mirror& m, const std::vector<std::string_view>& pushed) {
    std::vector<std::string> tail;
    const std::size_t from_new = std::min(kTailLines, pushed.size());
    const std::size_t from_old = std::min(kTailLines - from_new, m.tail.size());
    tail.assign(m.tail.end() - static_cast<std::ptrdiff_t>(from_old), m.tail.end());
    for (std::string_view line : last_lines(pushed, from_new)) tail.emplace_back(line);
    m.tail = std::move(tail);
}

// False (and the relay marked gone) when the facts come from another tmux
// server than the relay's: a new server gives out the same pane ids again.
bool same_server(RelayCore& st, const PaneFacts& facts) {
    if (st.server.empty()) st.server = facts.server;
    if (facts.server == st.server) return true;
    st.gone = true;
    return false;
}

// One look at the pane: its facts, the new history lines and the screen,
// read so that they belong together, then what the terminal lacks.
asio::awaitable<void> look(RelayCore& st) {
    long window = kLimitWindow;
    for (int attempt = 0; attempt < kRoundTries; ++attempt) {
        auto first = co_await tmux::control::run(facts_command(st.pane_id));
        if (auto error = failure(first)) {
            st.report(std::move(error));
            co_return;
        }
        PaneFacts facts;
        if (!parse_facts(text::lossy_utf8(first->out), facts)) {
            // A pane id that a new server does not have ends the relay too.
            auto server = facts_server(text::lossy_utf8(first->out));
            PaneFacts of_server;
            if (server) of_server.server = *server;
            if (server && !same_server(st, of_server)) co_return;
            // display-message answers even for a missing pane, with blanks:
            // the capture says what is wrong.
            std::vector<std::string> args{"capture-pane", "-p", "-t", st.pane_id};
            auto probe = co_await tmux::control::run(std::move(args));
            std::optional<std::string> error = failure(probe);
            if (!error) error = "unexpected pane facts: " + text::lossy_utf8(first->out);
            st.report(std::move(error));
            co_return;
        }

        if (!same_server(st, facts)) co_return;
        st.piped = facts.piped;

        Mirror& m = st.mirror;
        bool afresh = !m.synced || facts.cols != m.cols || facts.rows != m.rows;
        // Near its limit tmux drops the oldest lines (a tenth of the limit at
        // a time), so its count says nothing of how far the pane scrolled:
        // the lines sent last are looked for among the newest instead.
        const long limit = facts.history_limit;
        const bool uncounted = !afresh && limit > 0 && m.history + limit / 10 + 1 >= limit;
        if (!uncounted && facts.history < m.history) afresh = true;
        long wanted = afresh ? facts.history : facts.history - m.history;
        // Afresh, only what the view keeps is sent, but at least the lines
        // that later show where the history continues are read.
        if (afresh && st.keep) wanted = std::min<long>(facts.history, std::max<long>(*st.keep, kTailLines));
        if (uncounted) wanted = std::min(facts.history, window);

        // Submitted together, these run in one go in tmux; the facts read
        // after the captures tell whether the pane moved meanwhile.
        std::shared_ptr<tmux::control::Call> history_call;
        if (wanted > 0)
            history_call = tmux::control::submit({"capture-pane", "-p", "-e", "-S", "-" + std::to_string(wanted),
                                                  "-E", "-1", "-t", st.pane_id});
        auto screen_call = tmux::control::submit({"capture-pane", "-p", "-e", "-t", st.pane_id});
        auto after_call = tmux::control::submit(facts_command(st.pane_id));
        std::optional<Result<proc::Output>> history;
        if (history_call) history.emplace(co_await tmux::control::result(history_call));
        auto screen = co_await tmux::control::result(screen_call);
        auto after = co_await tmux::control::result(after_call);
        std::optional<std::string> error = history ? failure(*history) : std::nullopt;
        if (!error) error = failure(screen);
        if (!error) error = failure(after);
        if (error) {
            st.report(std::move(error));
            co_return;
        }
        st.report(std::nullopt);
        PaneFacts later;
        if (!parse_facts(text::lossy_utf8(after->out), later) || later.history != facts.history ||
            later.cols != facts.cols || later.rows != facts.rows)
            continue;

        const std::string history_text = history ? text::lossy_utf8((*history)->out) : std::string();
        std::vector<std::string_view> lines = text::lines(history_text);
        if (static_cast<long>(lines.size()) != wanted) continue;
        std::vector<std::string_view> pushed;
        if (uncounted) {
            auto end = tail_end(lines, m.tail);
            if (!end) {
                // Scrolled past the lines looked at: all of the history next,
                // and when even that does not hold them, everything afresh.
                if (window < facts.history) window = facts.history;
                else m.synced = false;
                continue;
            }
            pushed.assign(lines.begin() + static_cast<std::ptrdiff_t>(*end), lines.end());
        } else {
            pushed = std::move(lines);
        }

        const std::string screen_text = text::lossy_utf8(screen->out);
        const std::vector<std::string_view> read = pushed;
        if (afresh && st.keep) pushed = last_lines(read, *st.keep);
        Painted now = paint(screen_text, facts);
        std::string frame;
        if (afresh) {
            st.emit_to(st.size_event, nlohmann::ordered_json{{"cols", facts.cols}, {"rows", facts.rows}});
            st.emit(kClearPayload);
            if (!pushed.empty()) {
                st.emit(scrollback_lines(pushed, facts.rows));
                diagnostic("[pty-bridge] sent " + std::to_string(pushed.size()) + " lines of history to " + st.event);
            }
            m = Mirror{};
            m.synced = true;
            m.cols = facts.cols;
            m.rows = facts.rows;
            frame = build_frame({}, now);
        } else {
            if (pushed.empty() && now == m.shown) {
                m.history = facts.history;
                co_return;
            }
            // Lines pushed into the scrollback leave the screen to repaint.
            frame = build_frame(pushed, now, pushed.empty() && m.shown ? &*m.shown : nullptr);
        }
        st.emit(frame);
        m.history = facts.history;
        remember_tail(m, read);
        m.shown = std::move(now);
        co_return;
    }
    // The pane kept moving: next time all afresh.
    st.mirror.synced = false;
}

// The slow look of a signalled pane: a change of size or a cleared history
// comes without output. True when the facts differ from what was sent, or
// cannot be read.
asio::awaitable<bool> facts_changed(RelayCore& st) {
    auto ran = co_await tmux::control::run(facts_command(st.pane_id));
    PaneFacts facts;
    if (failure(ran) || !parse_facts(text::lossy_utf8(ran->out), facts)) co_return true;
    if (facts.server != st.server) co_return true;  // the look says what that means
    const Mirror& m = st.mirror;
    co_return !m.synced || facts.cols != m.cols || facts.rows != m.rows || facts.history != m.history;
}

void on_notice(RelayCore& st, Notice notice) {
    if (notice == Notice::Ready) st.signalled = true;
    if (notice == Notice::Lost) {
        st.signalled = false;
        st.other_pipe = true;
        diagnostic("[pty-bridge] change signal lost for " + st.pane_id + ": polled instead");
    }
    st.dirty = true;
    // Only an idle wait is cut short: the wait between two looks stands.
    if (st.idle) st.timer.cancel();
}

// Puts our pipe on the pane, after closing a signal that was lost.
asio::awaitable<void> put_signal(RelayCore& st, const std::function<void(Notice)>& notify) {
    if (st.signal) {
        co_await st.signal->close();
        st.signal.reset();
    }
    st.other_pipe = false;
    // Called before it is awaited: g++ 12 destroys a lambda made inside a
    // co_await's operand twice, and with it a count of the weak pointer.
    auto opening = ChangeSignal::open(st.strand, st.pane_id, notify);
    ChangeSignal::Opened opened = co_await std::move(opening);
    st.signal = std::move(opened.signal);
    st.other_pipe = opened.other_pipe;
    if (st.server.empty()) st.server = std::move(opened.server);
}

asio::awaitable<void> relay_loop(std::shared_ptr<RelayCore> st) {
    std::weak_ptr<RelayCore> weak = st;
    st->stop->on_set([weak] {
        if (auto self = weak.lock()) asio::post(self->strand, [self] { self->timer.cancel(); });
    });
    // The signal before the first look, so no output after that look goes
    // unseen; until it is ready the pane is polled.
    std::function<void(Notice)> notify = [weak](Notice notice) {
        if (auto self = weak.lock()) on_notice(*self, notice);
    };
    co_await put_signal(*st, notify);
    // When the next look is on schedule: looks are a period apart on
    // average, but a pane that kept quiet has one look in hand, so the
    // output after a look that no other output followed (a key's echo after
    // the last one's frame) is not held back for the rest of that period.
    auto on_schedule = Clock::now();
    auto next_check = Clock::now() + kFactsPeriod;
    boost::system::error_code ec;
    for (;;) {
        if (st->stop->is_set()) break;
        if (st->signalled && !st->dirty) {
            st->idle = true;
            st->timer.expires_at(next_check);
            co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            st->idle = false;
            if (st->stop->is_set()) break;
            if (!st->dirty) {
                if (Clock::now() < next_check) continue;
                next_check = Clock::now() + kFactsPeriod;
                if (!co_await facts_changed(*st)) continue;
            }
        }
        // A burst of output is one look per period, and output during a
        // look brings one more after it.
        if (Clock::now() < on_schedule - st->period) {
            st->timer.expires_at(on_schedule - st->period);
            co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (st->stop->is_set()) break;
        }
        st->dirty = false;
        on_schedule = std::max(on_schedule, Clock::now()) + st->period;
        st->looks->fetch_add(1, std::memory_order_relaxed);
        co_await look(*st);
        if (st->gone) {
            diagnostic("[pty-bridge] the tmux server of " + st->pane_id + " was replaced: relay ended");
            st->emit_to(st->gone_event, nullptr);
            co_return;
        }
        // A look that could not finish is tried again, and a pane without
        // signal is looked at every period.
        if (!st->mirror.synced || !st->signalled) st->dirty = true;
        // A pane whose other pipe went away is told by ours again.
        if (st->other_pipe && st->piped == false && !st->stop->is_set()) co_await put_signal(*st, notify);
    }
    diagnostic("[pty-bridge] relay stopped for " + st->pane_id);
}

asio::awaitable<void> relay_task(std::shared_ptr<RelayCore> st, std::shared_ptr<AsyncEvent> finished) {
    try {
        co_await relay_loop(st);
    } catch (...) {
        // an abnormal end is not reported; the waiter only needs the end
    }
    try {
        // The pane id of a replaced server names another pane: left alone.
        if (st->signal) co_await st->signal->close(!st->gone);
    } catch (...) {
    }
    st->signal.reset();
    finished->set();
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> connect(SharedLocked<desktop::PtyBridgeManager> manager,
                                               desktop::AppHandle app, std::string pane_id, std::uint16_t cols,
                                               std::uint16_t rows, bool skip_resize,
                                               std::optional<std::uint32_t> scrollback,
                                               std::chrono::milliseconds period) {
    if (!skip_resize) {
        auto resized = co_await resize_pane(pane_id, cols, rows);
        if (!resized.ok()) co_return std::move(resized).error();
        if (*resized) {
            bool sized = co_await wait_for_pane_dimensions(pane_id, cols, rows, std::chrono::milliseconds(500));
            (void)sized;
        }
    }
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await manager->lock();
    if (held->relays.count(pane_id)) co_await held->disconnect(pane_id, std::nullopt);
    const std::uint64_t id = held->next_connection_id++;
    diagnostic("[pty-bridge] connecting to pane " + pane_id + " (rows=" + std::to_string(rows) + ")");

    desktop::PaneRelay relay;
    relay.connection_id = id;
    auto st = std::make_shared<RelayCore>(asio::make_strand(ex));
    st->app = std::move(app);
    st->pane_id = pane_id;
    st->event = output_event_name(pane_id);
    st->size_event = size_event_name(pane_id);
    st->gone_event = gone_event_name(pane_id);
    st->stop = relay.cancel;
    st->keep = scrollback;
    st->period = std::clamp(period, kRelayPeriod, kSlowestPeriod);
    st->looks = relay.looks;
    asio::co_spawn(st->strand, relay_task(st, relay.finished), asio::detached);
    held->relays.insert_or_assign(pane_id, std::move(relay));
    co_return id;
}

}  // namespace skiv::pty_bridge
