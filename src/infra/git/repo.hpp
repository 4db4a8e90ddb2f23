#pragma once
// Reading repositories through libgit2: which repository holds a directory,
// and which default branch its origin has.

#include <filesystem>
#include <string>

#include "error/result.hpp"

namespace skiv::git {

// The work directory of the repository that holds `path` (searching upwards,
// across file systems), without a trailing separator. NotAGitRepo when there
// is none; a bare repository is refused.
Result<std::filesystem::path> find_repo_root(const std::filesystem::path& path);

// "main" when refs/remotes/origin/main exists, else "master" when
// refs/remotes/origin/master exists, else "main". `repo_dir` is opened as is,
// without searching upwards.
Result<std::string> default_branch(const std::filesystem::path& repo_dir);

}  // namespace skiv::git
