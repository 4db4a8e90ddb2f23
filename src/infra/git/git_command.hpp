#pragma once
// Running the git command line: directly, never through a shell, with no
// terminal prompts, so a step can never hang waiting for a password.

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

    bool success() const { return status.success(); }
};

// Runs `git args...` in `cwd` and waits for it with no time limit. Only a
// failure to start or wait for git is an error; a non-zero exit is not.
boost::asio::awaitable<Result<GitOutput>> run_git(std::filesystem::path cwd, std::vector<std::string> args);

}  // namespace skiv::git
