/*
 * Runs tmux as a child process under a time limit and sorts its failures into those worth another
 * attempt and those to report. run_tmux and run_tmux_output share the retry loop in run_attempts
 * and differ in whether output is returned and whether a vanished target counts as success.
 * run_tmux_once bypasses that loop and hands back the exit status as it is. The default limit is
 * the one piece of state shared between runs.
 */
#include "infra/tmux/runner.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/process/process.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::tmux {
namespace {

namespace asio = boost::asio;

// Counts the first try too, so there are at most two retries.
constexpr std::uint32_t kAttempts = 3;
// A tmux client past its limit is killed at once: asked to stop, it would
// wait for a server that may not answer.
constexpr std::chrono::milliseconds kNoGrace{0};

// Only commands that remove things may treat a vanished target as done;
// typing into or creating in a session that is gone is a failure.
bool removes_something(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& cmd = args.front();
    return cmd == "kill-window" || cmd == "kill-pane" || cmd == "kill-session";
}

bool target_already_gone(std::string_view error_text) {
    return error_text.find("no server running") != std::string_view::npos ||
           error_text.find("session not found") != std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// Milliseconds, held as a plain count so that it can be atomic: a run reads it once at its start,
// and a later change does not affect that run.
std::atomic<std::int64_t> default_limit_ms{10000};

SkivError timed_out(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    log::warn(kLogTarget, "tmux command timed out",
              {{"args", log::list(args)}, {"limit_ms", std::to_string(limit.count())}});
    return SkivError::tmux(timed_out_text(args, limit));
}

// What is left until the deadline; zero or less means the time is up.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    // The cast rounds toward zero, so less than one millisecond left already counts as time up.
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Runs the attempts; the text is the trimmed output when `want_output`.
asio::awaitable<Result<std::string>> run_attempts(std::vector<std::string> args, bool want_output, TimeLimit given) {
    auto ex = co_await asio::this_coro::executor;
    const std::chrono::milliseconds limit = limit_or_default(given);
    // Fixed once before the first attempt, so that retries and pauses draw on the same limit
    // instead of starting it anew.
    const Clock::time_point deadline = Clock::now() + limit;
    // The loop has no end condition of its own: attempts run as 0, 1, 2, and on the last one
    // neither retry branch can be taken, so it must return.
    for (std::uint32_t attempt = 0;; ++attempt) {
        bool last = attempt + 1 == kAttempts;
        if (attempt > 0) {
            // The pause doubles: 50 << 1 is 100 ms before the second attempt and 50 << 2 is 200 ms
            // before the third.
            auto pause_for = std::chrono::milliseconds(50u << attempt);
            // When the pause would use up what is left, fail now instead of sleeping first and
            // failing afterwards.
            if (remaining(deadline) <= pause_for) co_return timed_out(args, limit);
            asio::steady_timer pause(ex, pause_for);
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return SkivError::io(std::error_code(ec.value(), std::generic_category()));
        }

        auto left = remaining(deadline);
        if (left.count() <= 0) co_return timed_out(args, limit);
        proc::Command cmd;
        cmd.program = "tmux";
        // Copied, not moved: later attempts and the log and error messages still need the
        // arguments.
        cmd.args = args;
        cmd.stop_grace = kNoGrace;
        auto run = co_await proc::run(std::move(cmd), left);
        // A timeout comes back as a successful run with a flag set, so it has to be tested before
        // the exit status. It is not retried, as the attempt had all the remaining time.
        if (run && run->timed_out) co_return timed_out(args, limit);
        if (!run) {
            const auto& code = run.error().os_error();
            // Only an error that carries an operating system code can be judged transient; one
            // without a code is returned at once.
            if (!last && code && is_transient_io_error(*code)) {
                if (log::enabled(log::Level::Debug, kLogTarget))
                    log::debug(kLogTarget, "tmux IO error, retrying",
                               {{"args", log::list(args)},
                                {"attempt", std::to_string(attempt)},
                                {"error", run.error().message()}});
                continue;
            }
            co_return std::move(run).error();
        }

        if (run->status.success()) {
            if (!want_output) co_return std::string();
            std::string decoded = text::lossy_utf8(run->out);
            co_return std::string(text::trim(decoded));
        }

        std::string error_text = text::lossy_utf8(run->err);
        // Must come before the transient test, because "no server running" is in both lists. The
        // other way round, a kill-session with no server would be tried again before it counted as
        // done.
        if (!want_output && removes_something(args) && target_already_gone(error_text)) co_return std::string();
        if (!last && is_transient_tmux_error(error_text)) {
            if (log::enabled(log::Level::Debug, kLogTarget))
                log::debug(kLogTarget, "tmux transient failure, retrying",
                           {{"args", log::list(args)}, {"attempt", std::to_string(attempt)}});
            continue;
        }
        // Logged only for run_tmux; a caller of run_tmux_output gets the same text in the error
        // and no warning is written.
        if (!want_output && log::enabled(log::Level::Warn, kLogTarget))
            log::warn(kLogTarget, "tmux command failed", {{"args", log::list(args)}, {"stderr", error_text}});
        co_return SkivError::tmux(std::move(error_text));
    }
}

}  // namespace

asio::awaitable<Result<void>> run_tmux(std::vector<std::string> args, TimeLimit limit) {
    auto r = co_await run_attempts(std::move(args), false, limit);
    if (!r) co_return std::move(r).error();
    co_return ok();
}

asio::awaitable<Result<std::string>> run_tmux_output(std::vector<std::string> args, TimeLimit limit) {
    co_return co_await run_attempts(std::move(args), true, limit);
}

asio::awaitable<Result<proc::Output>> run_tmux_once(std::vector<std::string> args, TimeLimit given) {
    const std::chrono::milliseconds limit = limit_or_default(given);
    // The limit is tested here because this path does not go through the deadline check in
    // run_attempts.
    if (limit.count() <= 0) co_return timed_out(args, limit);
    proc::Command cmd;
    cmd.program = "tmux";
    cmd.args = args;
    cmd.stop_grace = kNoGrace;
    auto run = co_await proc::run(std::move(cmd), limit);
    if (run && run->timed_out) co_return timed_out(args, limit);
    // A tmux that exits with a failure status is still a result here; the caller has to look at
    // the status.
    co_return run;
}

std::chrono::milliseconds default_time_limit() { return std::chrono::milliseconds(default_limit_ms.load()); }

std::chrono::milliseconds set_default_time_limit(std::chrono::milliseconds limit) {
    // A single exchange, so the value returned is exactly the one replaced and can be handed back
    // later to restore it.
    return std::chrono::milliseconds(default_limit_ms.exchange(limit.count()));
}

std::chrono::milliseconds limit_or_default(TimeLimit limit) { return limit ? *limit : default_time_limit(); }

std::string timed_out_text(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    // A paste is thousands of arguments: the first few name the command.
    constexpr std::size_t kShown = 8;
    std::string out = "timed out after " + std::to_string(limit.count()) + " ms:";
    for (std::size_t i = 0; i < args.size() && i < kShown; ++i) out += " " + args[i];
    if (args.size() > kShown) out += " ...";
    return out;
}

bool is_transient_io_error(std::error_code ec) {
    return ec == std::errc::interrupted || ec == std::errc::broken_pipe || ec == std::errc::connection_reset ||
           ec == std::errc::connection_refused || ec == std::errc::timed_out;
}

bool is_transient_tmux_error(std::string_view error_text) {
    // Matched anywhere in the text, since tmux may put other words around the marker.
    for (std::string_view marker : {"server exited", "lost server", "no server running"})
        if (error_text.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace skiv::tmux
