#pragma once
// Running the git command line: directly, never through a shell, with no
// terminal prompts, so a step can never hang waiting for a password.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/process/process.hpp"

namespace skiv::git {

inline constexpr std::string_view kLogTarget = "skiv::infra::git";

struct GitOutput {
    proc::ExitStatus status;
    std::string out;  // decoded as UTF-8, invalid sequences replaced
    std::string err;  // decoded as UTF-8, invalid sequences replaced
    bool timed_out = false;

    bool success() const { return !timed_out && status.success(); }
};

// How long a local git command may take (a checkout of a large tree, a
// hook) before it counts as hung.
inline constexpr std::chrono::milliseconds kGitLimit = std::chrono::minutes(5);

// Runs `git args...` in `cwd` and waits for it, at most `limit`. Only a
// failure to start or wait for git is an error; a non-zero exit is not, and
// neither is running out of time: git (with every process it started) is
// then stopped, and the output says so.
boost::asio::awaitable<Result<GitOutput>> run_git(std::filesystem::path cwd, std::vector<std::string> args,
                                                  std::chrono::milliseconds limit = kGitLimit);

}  // namespace skiv::git
