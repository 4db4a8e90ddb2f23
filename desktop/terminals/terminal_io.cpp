// The relay's way to tmux, and keystrokes and sizes into a pane.
#include "terminals/terminal_io.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/tmux/control.hpp"
#include "infra/tmux/target.hpp"
#include "util/async_event.hpp"
#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace asio = boost::asio;

namespace {

// tmux reads each hexadecimal key of send-keys -H as an argument of its own,
// and its time per argument grows with the number of arguments in the
// command: a piece of 4 KiB took over a second. Keystrokes go as
// hexadecimal in one command; larger input goes as literal text (-l) in
// pieces of a few KiB, each one argument, which tmux takes in linear time
// (1 MiB in well under a second), and which a tmux process of its own (when
// no control client is attached) still accepts (its whole command must stay
// below 16 KiB).
constexpr std::size_t kKeystrokes = 256;
constexpr std::size_t kHexPiece = 256;
constexpr std::size_t kLiteralPiece = 8192;
// In a paste: hexadecimal pieces, and the shortest text that goes literally.
constexpr std::size_t kPasteHexPiece = 64;
constexpr std::size_t kShortText = 16;
// The pieces of one input submitted ahead of their answers: waiting for each
// answer in turn left tmux idle for a round trip per piece (a paste of
// control characters and NUL bytes is tens of thousands of pieces). Few
// enough that a command submitted meanwhile (another pane's keys, a relay's
// capture) waits only for these.
constexpr std::size_t kAheadPieces = 64;
constexpr std::size_t kAheadBytes = 16 * 1024;

std::string hex_byte(unsigned char c) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

std::vector<std::string> hex_command(const std::string& pane_id, std::string_view bytes) {
    std::vector<std::string> args{"send-keys", "-t", pane_id, "-H"};
    args.reserve(4 + bytes.size());
    for (unsigned char c : bytes) args.push_back(hex_byte(c));
    return args;
}

// The literal text at the start of `rest`: up to a piece, up to the first NUL
// byte, without its final semicolons.
std::string_view text_run(std::string_view rest) {
    std::string_view text = rest.substr(0, kLiteralPiece);  // never the whole rest of a large paste
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ';') text.remove_suffix(1);
    return text;
}

// The next command that types `data` from `at` on, and how many bytes it
// covers. Literal text cannot hold a NUL byte, and a tmux process of its own
// reads a final ";" as the end of the command: those go as hexadecimal, and
// with them the short runs of text between them, since a command costs tmux
// as much as a dozen hexadecimal keys.
std::pair<std::vector<std::string>, std::size_t> next_piece(const std::string& pane_id, std::string_view data,
                                                            std::size_t at, bool literal) {
    std::string_view rest = data.substr(at);
    if (!literal) {
        const std::size_t n = std::min(kHexPiece, rest.size());
        return {hex_command(pane_id, rest.substr(0, n)), n};
    }
    std::string_view text = text_run(rest);
    if (text.size() >= kShortText || (!text.empty() && text.size() == rest.size()))
        return {{"send-keys", "-t", pane_id, "-l", "--", std::string(text)}, text.size()};
    std::size_t n = 0;
    while (n < rest.size() && n < kPasteHexPiece) {
        if (rest[n] == '\0') {
            ++n;
            continue;
        }
        const std::size_t run = text_run(rest.substr(n)).size();
        if (run >= kShortText) break;
        n += std::max<std::size_t>(run, 1);  // a semicolon goes alone
    }
    return {hex_command(pane_id, rest.substr(0, n)), n};
}

std::optional<SkivError> send_failure(const Result<proc::Output>& ran) {
    if (!ran.ok()) return SkivError::other(ran.error().message());
    if (!ran->status.success()) return SkivError::other("send-keys failed: " + text::lossy_utf8(ran->err));
    return std::nullopt;
}

}  // namespace

void diagnostic(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

Result<void> check_pane_id(std::string_view pane_id) {
    if (tmux::is_pane_id(pane_id)) return {};
    return SkivError::other("Invalid pane id: \"" + text::lossy_utf8(pane_id) +
                            "\" (expected \"%\" followed by digits)");
}

asio::awaitable<Result<proc::Output>> tmux_once(std::vector<std::string> args) {
    co_return co_await tmux::control::run(std::move(args));
}

asio::awaitable<Result<void>> send_input(std::string pane_id, std::string data) {
    const bool literal = data.size() > kKeystrokes;
    // Pieces go to tmux in order, a few ahead of their answers; once one
    // fails no more are sent, and the first failure is the answer.
    std::deque<std::pair<std::shared_ptr<tmux::control::Call>, std::size_t>> ahead;
    std::size_t ahead_bytes = 0, at = 0;
    bool first = true;
    std::optional<SkivError> failed;
    while (!ahead.empty() || (!failed && (first || at < data.size()))) {
        const bool more = !failed && (first || at < data.size());
        if (more && ahead.size() < kAheadPieces && ahead_bytes < kAheadBytes) {
            auto [args, n] = next_piece(pane_id, data, at, literal);
            at += n;
            first = false;
            ahead.emplace_back(tmux::control::submit(std::move(args)), n);
            ahead_bytes += n;
            continue;
        }
        auto [call, n] = std::move(ahead.front());
        ahead.pop_front();
        ahead_bytes -= n;
        auto ran = co_await tmux::control::result(std::move(call));
        if (!failed) failed = send_failure(ran);
    }
    if (failed) co_return std::move(*failed);
    co_return Result<void>{};
}

struct QueuedInput {
    std::string data;
    std::optional<Result<void>> outcome;
    AsyncEvent done;
};

namespace {

struct InputLanes {
    std::mutex mutex;
    std::map<std::string, std::deque<std::shared_ptr<QueuedInput>>> waiting;  // a lane runs while its pane is here
};

InputLanes& lanes() {
    static InputLanes* l = new InputLanes();
    return *l;
}

// Sends one pane's inputs one after another until its lane is empty.
asio::awaitable<void> drain(std::string pane_id) {
    InputLanes& l = lanes();
    for (;;) {
        std::shared_ptr<QueuedInput> next;
        {
            std::lock_guard g(l.mutex);
            auto& lane = l.waiting[pane_id];
            if (lane.empty()) {
                l.waiting.erase(pane_id);
                co_return;
            }
            next = lane.front();
            lane.pop_front();
        }
        std::string data = std::move(next->data);
        auto sent = co_await send_input(pane_id, std::move(data));
        next->outcome.emplace(std::move(sent));
        next->done.set();
    }
}

}  // namespace

std::shared_ptr<QueuedInput> queue_input(std::string pane_id, std::string data) {
    auto input = std::make_shared<QueuedInput>();
    input->data = std::move(data);
    InputLanes& l = lanes();
    std::lock_guard g(l.mutex);
    auto found = l.waiting.find(pane_id);
    if (found != l.waiting.end()) {
        found->second.push_back(input);
        return input;
    }
    l.waiting[pane_id].push_back(input);
    asio::co_spawn(tmux::control::executor(), drain(pane_id), asio::detached);
    return input;
}

asio::awaitable<Result<void>> input_sent(std::shared_ptr<QueuedInput> input) {
    co_await input->done.wait();
    co_return *input->outcome;
}

asio::awaitable<Result<bool>> resize_pane(std::string pane_id, std::uint16_t cols, std::uint16_t rows) {
    const std::string c = std::to_string(cols), r = std::to_string(rows);
    std::vector<std::string> ask{"display-message", "-p", "-t", pane_id, "#{window_panes} #{session_name}"};
    auto found = co_await tmux_once(std::move(ask));
    if (!found.ok()) co_return SkivError::other(found.error().message());
    if (found->status.success()) {
        const std::string answer = text::lossy_utf8(found->out);
        const std::size_t space = answer.find(' ');
        // Sizing the window to one of its panes squeezes the others. (A
        // missing pane answers blank here; resize-pane says what is wrong.)
        const std::string panes = answer.substr(0, space);
        if (!panes.empty() && panes != "1") co_return false;
        auto target = tmux::session_target(text::trimmed(space == std::string::npos ? "" : answer.substr(space + 1)));
        if (target.ok()) {
            std::vector<std::string> manual{"set-option", "-t", *target, "window-size", "manual"};
            auto set = co_await tmux_once(std::move(manual));
            (void)set;
        }
        std::vector<std::string> window{"resize-window", "-t", pane_id, "-x", c, "-y", r};
        auto sized = co_await tmux_once(std::move(window));
        (void)sized;
    }
    std::vector<std::string> pane{"resize-pane", "-t", pane_id, "-x", c, "-y", r};
    auto resized = co_await tmux_once(std::move(pane));
    if (!resized.ok()) co_return SkivError::other(resized.error().message());
    if (!resized->status.success())
        diagnostic("[pty-bridge] resize-pane warning: " + text::lossy_utf8(resized->err));
    co_return true;
}

asio::awaitable<bool> wait_for_pane_dimensions(std::string pane_id, std::uint16_t cols, std::uint16_t rows,
                                               std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const std::string wanted = std::to_string(cols) + "x" + std::to_string(rows);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (std::chrono::steady_clock::now() - start > limit) {
            diagnostic("[pty-bridge] dimension wait timed out for " + pane_id + " (wanted " + wanted + ")");
            co_return false;
        }
        std::vector<std::string> ask{"display-message", "-p", "-t", pane_id, "#{pane_width}x#{pane_height}"};
        auto size = co_await tmux_once(std::move(ask));
        if (size.ok() && text::trimmed(text::lossy_utf8(size->out)) == wanted) co_return true;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace skiv::pty_bridge
