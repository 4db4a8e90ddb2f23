#include "infra/git/git_command.hpp"

#include "util/text.hpp"

namespace skiv::git {

boost::asio::awaitable<Result<GitOutput>> run_git(std::filesystem::path cwd, std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = std::move(cwd);
    // Credentials must never be asked for on a terminal: there is no one to answer.
    cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    SKIV_CO_TRY(proc::Output raw, co_await proc::run(std::move(cmd)));
    GitOutput out;
    out.status = raw.status;
    out.out = text::lossy_utf8(raw.out);
    out.err = text::lossy_utf8(raw.err);
    co_return out;
}

}  // namespace skiv::git
