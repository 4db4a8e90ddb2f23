/*
 * Checks how a repository's work directory is found from a path and how its default branch is
 * chosen, using real repositories in a GitSandbox. The two lookups differ in reach: find_repo_root
 * climbs from a subdirectory, while default_branch opens exactly the directory it is given. The
 * default comes from origin's remote-tracking branches, main before master, and is main again when
 * neither exists.
 */
#include "infra/git/repo.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/git_repo.hpp"

namespace skiv::git {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::GitSandbox;
using test::Origin;

TEST(FindRepoRoot, SubdirectoryGivesWorkDirWithoutTrailingSeparator) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    fs::create_directories(repo / "src" / "deep");

    for (const fs::path& start : {repo, repo / "src" / "deep"}) {
        auto root = find_repo_root(start);
        ASSERT_TRUE(root.ok()) << root.error().text();
        EXPECT_EQ(*root, repo) << start;
        // With a trailing slash, filename() would be empty instead of "app".
        EXPECT_NE(root->string().back(), '/');
        EXPECT_EQ(root->filename(), "app");
    }
}

TEST(FindRepoRoot, InsideLinkedWorktreeGivesThatWorktree) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    fs::path wt = box.root() / "wt";
    git_ok(repo, {"worktree", "add", "-q", "-b", "side", wt.string()});
    fs::create_directories(wt / "sub");

    // A linked worktree shares the repository of `repo`, yet the answer has to be its own
    // directory.
    auto root = find_repo_root(wt / "sub");
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(*root, wt);
}

TEST(FindRepoRoot, NoRepositoryIsNotAGitRepo) {
    GitSandbox box;
    fs::create_directories(box.root() / "plain");
    // The explicit length of 8 keeps the nul byte inside the third path; as a C string it would
    // end at "/tmp/a".
    for (const fs::path& p : {box.root() / "plain", box.root() / "missing" / "dir",
                              fs::path(std::string("/tmp/a\0b", 8))}) {
        auto root = find_repo_root(p);
        ASSERT_FALSE(root.ok()) << p;
        EXPECT_EQ(root.error().kind(), SkivError::Kind::NotAGitRepo);
        EXPECT_EQ(root.error().text(), "Not a git repository");
    }
}

TEST(FindRepoRoot, BareRepositoryIsRefused) {
    GitSandbox box;
    auto root = find_repo_root(box.bare_repo("bare.git"));
    ASSERT_FALSE(root.ok());
    // The whole error is compared, which tells a bare repository apart from no repository at all.
    EXPECT_EQ(root.error(), SkivError::git("Bare repositories are not supported"));
}

TEST(DefaultBranch, FollowsOriginsRemoteTrackingBranches) {
    struct Case {
        Origin origin;
        std::string expected;
    } cases[] = {
        {Origin::Main, "main"},
        {Origin::Master, "master"},
        {Origin::MainAndMaster, "main"},
        {Origin::None, "main"},
    };
    GitSandbox box;
    int n = 0;
    for (const auto& c : cases) {
        fs::path repo = box.repo("r" + std::to_string(n++), c.origin);
        auto branch = default_branch(repo);
        ASSERT_TRUE(branch.ok()) << branch.error().text();
        EXPECT_EQ(*branch, c.expected) << repo;
    }
}

TEST(DefaultBranch, OnlyTheLocalBranchDoesNotCount) {
    // A local master without origin/master is not the default.
    GitSandbox box;
    fs::path repo = box.repo("app", Origin::None);
    // After the rename there is no local main either, so the "main" expected below is a plain
    // fallback, not a branch that was found.
    git_ok(repo, {"branch", "-m", "main", "master"});
    auto branch = default_branch(repo);
    ASSERT_TRUE(branch.ok());
    EXPECT_EQ(*branch, "main");
}

TEST(DefaultBranch, OpensTheGivenDirectoryWithoutSearchingUpwards) {
    GitSandbox box;
    fs::path repo = box.repo("app", Origin::Master);
    fs::create_directories(repo / "sub");
    // The first path lies inside a repository and the second one contains it; neither is one
    // itself.
    for (const fs::path& p : {repo / "sub", box.root()}) {
        auto branch = default_branch(p);
        ASSERT_FALSE(branch.ok()) << p;
        EXPECT_EQ(branch.error().kind(), SkivError::Kind::NotAGitRepo);
    }
}

}  // namespace
}  // namespace skiv::git
