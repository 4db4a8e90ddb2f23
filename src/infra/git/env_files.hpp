#pragma once
// Copying a repository's untracked env files into a new worktree.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"

namespace skiv::git {

// True for the env file names that follow a repository into its worktrees:
// the usual ".env" family, ".dev.vars", and any name beginning ".env.".
bool is_env_file_name(std::string_view name);

// Copies each regular file of `source_dir` (links to regular files count)
// whose name qualifies into `worktree_dir`, in listing order, and returns the
// names copied. Nothing in the worktree is overwritten or followed: a name
// already present there, even as a dangling link, is skipped.
boost::asio::awaitable<Result<std::vector<std::string>>> copy_env_files(std::filesystem::path source_dir,
                                                                        std::filesystem::path worktree_dir);

}  // namespace skiv::git
