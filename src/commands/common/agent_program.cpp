#include "commands/common/agent_program.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/process/process.hpp"
#include "infra/tmux/controller.hpp"
#include "util/text.hpp"

namespace skiv::commands {

namespace asio = boost::asio;

std::string agent_command(const MergedConfig& config) {
    if (config.workspace.session_command) return *config.workspace.session_command;
    if (config.global.session_command) return *config.global.session_command;
    return "claude";
}

std::string dir_arg(const std::filesystem::path& dir) {
    const std::string& s = dir.native();
    return text::is_valid_utf8(s) ? s : std::string(".");
}

Result<void> validate_session_name(std::string_view name) {
    if (name.empty()) return SkivError::other("Invalid session name: it must not be empty");
    for (unsigned char c : name) {
        if (c == ':') return SkivError::other("Invalid session name '" + std::string(name) + "': it must not contain ':'");
        if (c < 0x20 || c == 0x7F)
            return SkivError::other("Invalid session name: it must not contain control characters");
    }
    if (!text::is_valid_utf8(name)) return SkivError::other("Invalid session name: it must be valid UTF-8");
    return {};
}

Result<void> validate_typed_prompt(std::string_view prompt) {
    for (unsigned char c : prompt)
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
            return SkivError::other("Prompt contains control characters; only tab and line feed are allowed");
    return {};
}

namespace {

// The process group in the foreground of the shell's terminal when it is a
// job the shell started: not the shell's own group, and led by a child of
// the shell that has run a program. Names play no part: a wrapper script
// shows under the shell's. A child still forked but not a program is the
// shell looking the command up, or its not-found handler running.
std::optional<pid_t> foreground_job(std::int64_t shell) {
    auto sh = proc::read_stat(shell);
    if (!sh || sh->tpgid <= 0 || sh->tpgid == sh->pgrp) return std::nullopt;
    auto leader = proc::read_stat(sh->tpgid);
    if (!leader || leader->pgrp != sh->tpgid || leader->ppid != shell || leader->forked_not_execed)
        return std::nullopt;
    return sh->tpgid;
}

}  // namespace

asio::awaitable<Result<void>> wait_for_program(std::string pane, std::chrono::milliseconds limit) {
    TmuxController tmux;
    SKIV_CO_TRY(std::int64_t shell, co_await tmux.pane_pid(pane));
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The same job on two polls in a row: a short-lived one (a command that
    // is not found, a prompt hook) does not count.
    std::optional<pid_t> previous;
    while (true) {
        std::optional<pid_t> job = foreground_job(shell);
        if (job && job == previous) co_return ok();
        previous = job;
        if (std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return SkivError::other("The agent program did not start in pane " + pane + " within " +
                               std::to_string(limit.count() / 1000) + " seconds");
}

}  // namespace skiv::commands
