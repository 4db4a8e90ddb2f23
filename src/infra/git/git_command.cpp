#include "infra/git/git_command.hpp"

#include "util/text.hpp"

namespace skiv::git {

boost::asio::awaitable<Result<GitOutput>> run_git(std::filesystem::path cwd, std::vector<std::string> args,
                                                  std::chrono::milliseconds limit) {
    proc::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = std::move(cwd);
    // Credentials must never be asked for on a terminal: there is no one to answer.
    cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    // A group of its own, so that a time limit also stops the helpers git
    // started (ssh, the http transport).
    cmd.own_process_group = true;
    SKIV_CO_TRY(proc::Output raw, co_await proc::run(std::move(cmd), limit));
    GitOutput out;
    out.status = raw.status;
    out.out = text::lossy_utf8(raw.out);
    out.err = text::lossy_utf8(raw.err);
    out.timed_out = raw.timed_out;
    if (raw.timed_out) {
        if (!out.err.empty() && !out.err.ends_with('\n')) out.err += '\n';
        out.err += "git did not finish within " + std::to_string(limit.count()) + " ms and was stopped\n";
    }
    co_return out;
}

}  // namespace skiv::git
