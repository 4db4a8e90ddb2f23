#pragma once
// Worktrees and branches of sessions. Every change runs the git command line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"

namespace skiv::git {

struct WorktreeInfo {
    std::filesystem::path path;  // the worktree directory as given to git
    std::string branch;          // the branch the caller asked for
};

// One repository's outcome in a multi-repository session.
struct RepoWorktreeOutcome {
    std::string repo_name;
    std::filesystem::path worktree_path;
    Result<WorktreeInfo> outcome;
};

// A branch name must not look like an option and must pass
// `git check-ref-format --branch`; checked before anything is created.
boost::asio::awaitable<Result<void>> validate_branch_name(std::string name);
// The same rule for the revision a new branch starts from.
boost::asio::awaitable<Result<void>> validate_base(std::string base);

// How long the fetch of origin may take: an origin that accepts the
// connection and never answers must not hold a session's creation for good.
inline constexpr std::chrono::milliseconds kFetchTimeLimit = std::chrono::seconds(60);

// Fetches origin (a failure, running out of `fetch_limit` included, only
// warns), then adds a worktree named "<repo>-skiv-<8 hex digits>" under
// `worktree_base_dir` on a new branch from `base` (default
// "origin/<default branch>"), or on the existing branch.
boost::asio::awaitable<Result<WorktreeInfo>> create_worktree(std::filesystem::path repo_root, std::string branch,
                                                             std::optional<std::string> base,
                                                             std::filesystem::path worktree_base_dir,
                                                             std::chrono::milliseconds fetch_limit = kFetchTimeLimit);

// The same with the worktree path chosen by the caller.
boost::asio::awaitable<Result<WorktreeInfo>> create_worktree_at(
    std::filesystem::path repo_root, std::string branch, std::filesystem::path worktree_path,
    std::optional<std::string> base, std::chrono::milliseconds fetch_limit = kFetchTimeLimit);

// The per-repository task of a multi-repository session: runs
// create_worktree_at and hands back the outcome under the repository's name.
boost::asio::awaitable<RepoWorktreeOutcome> repo_worktree_task(
    std::filesystem::path repo_root, std::string branch, std::filesystem::path worktree_path, std::string repo_name,
    std::optional<std::string> base, std::chrono::milliseconds fetch_limit = kFetchTimeLimit);

// The short name of the branch checked out in `worktree_path`: "HEAD" when
// detached, empty when git fails.
boost::asio::awaitable<Result<std::string>> worktree_branch(std::filesystem::path worktree_path);

// Removes a worktree (forced). Refused, with nothing run, when the path is the
// repository root, the workspace root (when given) or the home directory, or
// a parent of one of them. With `delete_branch`, the branch checked out in
// the worktree is then deleted, but only when it equals `recorded_branch` and
// is neither detached HEAD nor the repository's default branch.
boost::asio::awaitable<Result<void>> remove_worktree(std::filesystem::path repo_root,
                                                     std::filesystem::path worktree_path, bool delete_branch,
                                                     std::string recorded_branch,
                                                     std::filesystem::path workspace_root = {});

}  // namespace skiv::git
