/*
 * Drives the creation, naming, lookup and removal of worktrees against real repositories in a
 * GitSandbox, and checks the outcome by asking git. Creation validates the names, tries to fetch
 * origin, and then starts a new branch from the given base or origin's default, or checks out the
 * branch if it already exists. Removal refuses paths that are or contain protected directories,
 * then removes the worktree, and deletes its branch only if the caller asked for it, the recorded
 * name is the one checked out and it is not the default branch.
 */
#include "infra/git/worktree.hpp"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/async.hpp"
#include "support/git_repo.hpp"

namespace skiv::git {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::git_run;
using test::GitSandbox;
using test::LogCapture;
using test::Origin;
using test::run_sync;

// Both create_worktree and create_worktree_at log this text and the tests find the warning by it,
// so a change of wording has to be made here too.
const std::string kFetchWarning = "git fetch origin failed, continuing with local state";

// The full ref with --verify asks for an exact match; without it, show-ref would also accept "x"
// for "feat/x". A non-zero exit code is an answer here, not a failure.
bool branch_exists(const fs::path& repo, const std::string& branch) {
    return git_run(repo, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}).code == 0;
}

// The main work directory is counted too, so a repository without linked worktrees gives 1.
int worktree_count(const fs::path& repo) {
    std::string list = git_ok(repo, {"worktree", "list", "--porcelain"});
    int n = 0;
    // Porcelain output starts each entry with "worktree <path>", and 9 is the length of the text
    // searched for. Paths used in these tests must not contain "worktree " with the blank; a
    // directory named "worktrees" is fine.
    for (std::size_t pos = 0; (pos = list.find("worktree ", pos)) != std::string::npos; pos += 9) ++n;
    return n;
}

TEST(CreateWorktree, WithoutBaseStartsFromFreshlyFetchedOriginDefault) {
    for (Origin origin : {Origin::Main, Origin::Master}) {
        GitSandbox box;
        fs::path repo = box.repo("app", origin);
        const std::string def = origin == Origin::Master ? "master" : "main";
        // Only a fetch makes this commit visible locally.
        const std::string upstream = box.advance_origin(repo, def);
        // Not created here: create_worktree has to cope with a base directory that doesn't exist
        // yet.
        fs::path base_dir = box.root() / "worktrees";

        auto info = run_sync(create_worktree(repo, "feat/login", std::nullopt, base_dir));
        ASSERT_TRUE(info.ok()) << info.error().text();
        EXPECT_EQ(info->branch, "feat/login");
        EXPECT_EQ(info->path.parent_path(), base_dir);
        // The name is the repository's directory name, "-skiv-" and eight lowercase hex digits,
        // for example "app-skiv-0a1b2c3d".
        EXPECT_TRUE(std::regex_match(info->path.filename().string(), std::regex("app-skiv-[0-9a-f]{8}")))
            << info->path;
        EXPECT_TRUE(fs::is_directory(info->path));
        EXPECT_EQ(git_ok(info->path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/login");
        EXPECT_EQ(git_ok(info->path, {"rev-parse", "HEAD"}), upstream);
    }
}

TEST(CreateWorktree, EachWorktreeGetsItsOwnName) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    fs::path base_dir = box.root() / "worktrees";
    // Repository and base directory are the same for both calls and the branch isn't part of the
    // directory name, so the hex digits alone keep the paths apart.
    auto a = run_sync(create_worktree(repo, "feat/a", std::nullopt, base_dir));
    auto b = run_sync(create_worktree(repo, "feat/b", std::nullopt, base_dir));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->path, b->path);
}

TEST(CreateWorktree, GivenBaseIsUsedAndFailedFetchOnlyWarns) {
    // No origin at all: the fetch fails and "origin/main" does not exist, so
    // only the given base can make this work.
    GitSandbox box;
    fs::path repo = box.repo("app", Origin::None);
    LogCapture logs;

    auto info = run_sync(create_worktree(repo, "feat/x", std::string("main"), box.root() / "wt"));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(git_ok(info->path, {"rev-parse", "HEAD"}), git_ok(repo, {"rev-parse", "main"}));

    auto warnings = logs.with_message(kFetchWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "skiv::infra::git");
    EXPECT_TRUE(warnings[0].has("stderr") && !warnings[0].field("stderr").empty());
    // The "repo" field is what sets the warning of create_worktree_at apart from this one.
    EXPECT_FALSE(warnings[0].has("repo"));
}

TEST(CreateWorktree, NoOriginAndNoBaseNamesTheMissingBase) {
    GitSandbox box;
    fs::path repo = box.repo("app", Origin::None);
    auto info = run_sync(create_worktree(repo, "feat/x", std::nullopt, box.root() / "wt"));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().kind(), SkivError::Kind::Git);
    // Not git's words about "feat/x" (the fallback that checks out an
    // existing branch also failed): the base that is missing, and how to give one.
    EXPECT_EQ(info.error().message(), "the base origin/main does not exist in " + repo.string() +
                                          ": new sessions branch from origin/<default branch>. Add a remote named "
                                          "origin and fetch it (git remote add origin URL && git fetch origin), or "
                                          "give a base.");
    // The failed attempt must not leave a branch behind, or a second try would find "feat/x" and
    // check it out.
    EXPECT_FALSE(branch_exists(repo, "feat/x"));
}

TEST(CreateWorktree, ExistingBranchIsCheckedOutInstead) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    git_ok(repo, {"branch", "feat/old"});
    const std::string old_head = git_ok(repo, {"rev-parse", "feat/old"});
    // Moves origin ahead of the old branch. A worktree started from the fetched origin/main would
    // then show a commit other than old_head.
    box.advance_origin(repo, "main");

    auto info = run_sync(create_worktree(repo, "feat/old", std::nullopt, box.root() / "wt"));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(git_ok(info->path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/old");
    EXPECT_EQ(git_ok(info->path, {"rev-parse", "HEAD"}), old_head);
}

TEST(CreateWorktree, UnsafeBranchOrBaseIsRefusedBeforeAnythingHappens) {
    // Names with a leading dash could be read by git as options, ".." marks a range, and "@{-1}"
    // stands for the branch checked out before. An empty name is shown as a pair of quotes so that
    // the message still points at something. In the last three rows the branch is fine and the
    // base is refused.
    struct Case {
        std::string branch;
        std::optional<std::string> base;
        std::string shown;  // the refused text, named in the message
    } cases[] = {
        {"-x", std::nullopt, "-x"},
        {"--detach", std::nullopt, "--detach"},
        {"a..b", std::nullopt, "a..b"},
        {"foo bar", std::nullopt, "foo bar"},
        {"", std::nullopt, "''"},
        {"@{-1}", std::nullopt, "@{-1}"},
        {"feat/ok", std::string("-b"), "-b"},
        {"feat/ok", std::string("--orphan"), "--orphan"},
        {"feat/ok", std::string("main..x"), "main..x"},
    };
    GitSandbox box;
    fs::path repo = box.repo("app");
    // Taken before origin moves on: if a fetch ran during the calls below, this ref would change.
    const std::string tracked = git_ok(repo, {"rev-parse", "refs/remotes/origin/main"});
    box.advance_origin(repo, "main");
    fs::path base_dir = box.root() / "wt";

    for (const auto& c : cases) {
        // Both entry points have to refuse, so the nine rows make 18 calls against the same
        // repository. They can share it because a refused call changes nothing.
        for (bool at : {false, true}) {
            auto info = at ? run_sync(create_worktree_at(repo, c.branch, base_dir / "given", c.base))
                           : run_sync(create_worktree(repo, c.branch, c.base, base_dir));
            ASSERT_FALSE(info.ok()) << c.branch;
            EXPECT_EQ(info.error().kind(), SkivError::Kind::Git);
            EXPECT_NE(info.error().message().find(c.shown), std::string::npos) << info.error().message();
        }
    }
    // Not even the fetch ran.
    EXPECT_EQ(git_ok(repo, {"rev-parse", "refs/remotes/origin/main"}), tracked);
    EXPECT_FALSE(fs::exists(base_dir));
    // The one entry is the main work directory.
    EXPECT_EQ(worktree_count(repo), 1);
}

TEST(ValidateNames, OrdinaryNamesPass) {
    for (const char* name : {"main", "feat/login", "fix-12_b.c", "origin/main", "user/topic/sub"}) {
        auto branch = run_sync(validate_branch_name(name));
        EXPECT_TRUE(branch.ok()) << name << ": " << branch.error().text();
        auto base = run_sync(validate_base(name));
        EXPECT_TRUE(base.ok()) << name;
    }
    // The message says "base", which tells the caller which of the two names was refused.
    auto refused = run_sync(validate_base("-x"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Git error: Invalid base '-x'");
}

TEST(CreateWorktreeAt, UsesTheGivenPathAndNamesTheRepoInItsWarning) {
    GitSandbox box;
    fs::path repo = box.repo("app", Origin::None);
    fs::path path = box.root() / "session" / "app";
    LogCapture logs;

    auto info = run_sync(create_worktree_at(repo, "feat/x", path, std::string("main")));
    ASSERT_TRUE(info.ok()) << info.error().text();
    // The path is taken as given, without a generated suffix, and its parent "session" didn't
    // exist before the call.
    EXPECT_EQ(info->path, path);
    EXPECT_EQ(info->branch, "feat/x");
    EXPECT_EQ(git_ok(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/x");

    auto warnings = logs.with_message(kFetchWarning);
    ASSERT_EQ(warnings.size(), 1u);
    // Callers that work on several repositories can tell from this field whose fetch failed.
    EXPECT_EQ(warnings[0].field("repo"), repo.string());
    EXPECT_TRUE(warnings[0].has("stderr") && !warnings[0].field("stderr").empty());
}

TEST(RepoWorktreeTask, ConcurrentTasksReportEachRepositoryByName) {
    using namespace boost::asio::experimental::awaitable_operators;
    GitSandbox box;
    fs::path ws = box.workspace("ws", {"api", "web"});
    fs::path session = box.root() / "ws-skiv-00000000";

    // The && operator runs both tasks together and yields a tuple of their results. An exception
    // in one would cancel the other, so each task reports its failure inside `outcome`. Here "web"
    // fails on its missing base while "api" still completes.
    auto [api, web] = run_sync(
        repo_worktree_task(ws / "api", "feat/x", session / "api", "api", std::nullopt) &&
        repo_worktree_task(ws / "web", "feat/x", session / "web", "web", std::string("no-such-base")));

    EXPECT_EQ(api.repo_name, "api");
    EXPECT_EQ(api.worktree_path, session / "api");
    ASSERT_TRUE(api.outcome.ok()) << api.outcome.error().text();
    EXPECT_EQ(api.outcome->path, session / "api");
    EXPECT_EQ(git_ok(session / "api", {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/x");

    // Name and path are filled in on failure as well, so the caller can say which repository it
    // was.
    EXPECT_EQ(web.repo_name, "web");
    EXPECT_EQ(web.worktree_path, session / "web");
    ASSERT_FALSE(web.outcome.ok());
    EXPECT_EQ(web.outcome.error().kind(), SkivError::Kind::Git);
}

TEST(WorktreeBranch, ReportsBranchDetachedHeadOrNothing) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    fs::path detached = box.root() / "detached";
    git_ok(repo, {"worktree", "add", "-q", "--detach", detached.string()});
    fs::create_directories(box.root() / "plain");

    EXPECT_EQ(*run_sync(worktree_branch(repo)), "main");
    // A detached worktree has no branch name; git's own answer "HEAD" is passed on.
    EXPECT_EQ(*run_sync(worktree_branch(detached)), "HEAD");
    // A directory outside a repository gives an empty name, not an error.
    EXPECT_EQ(*run_sync(worktree_branch(box.root() / "plain")), "");
}

// A repository with one session worktree on "feat/x" to remove.
struct RemoveFixture {
    // The order of the members matters: repo and wt are built from box, and the constructor body
    // then needs all three.
    GitSandbox box;
    fs::path repo = box.repo("app");
    fs::path wt = box.root() / "wt" / "app-skiv-12345678";

    RemoveFixture() { git_ok(repo, {"worktree", "add", "-q", "-b", "feat/x", wt.string(), "main"}); }
};

TEST(RemoveWorktree, DeletesOnlyTheRecordedSessionBranch) {
    // "feat/x" goes only in the second row, where the flag is set and the recorded name equals the
    // branch checked out at removal. In the fifth row "feat/x" is recorded but the worktree is on
    // "mine", so both branches stay. A detached HEAD matches no recorded name.
    struct Case {
        const char* what;
        bool delete_branch;
        std::string recorded;
        std::string switch_to;  // checked out in the worktree before removal; "-" detaches
        bool feat_x_kept;
    } cases[] = {
        {"no flag", false, "feat/x", "", true},
        {"flag, recorded branch", true, "feat/x", "", false},
        {"flag, other recorded branch", true, "feat/y", "", true},
        {"flag, empty recorded branch", true, "", "", true},
        {"flag, user switched branch", true, "feat/x", "mine", true},
        {"flag, detached HEAD", true, "feat/x", "-", true},
    };
    for (const auto& c : cases) {
        // A fresh repository for each row, since the removal uses up the worktree and may delete
        // the branch.
        RemoveFixture f;
        if (c.switch_to == "-") git_ok(f.wt, {"checkout", "-q", "--detach"});
        else if (!c.switch_to.empty()) git_ok(f.wt, {"checkout", "-q", "-b", c.switch_to});

        auto removed = run_sync(remove_worktree(f.repo, f.wt, c.delete_branch, c.recorded));
        ASSERT_TRUE(removed.ok()) << c.what << ": " << removed.error().text();
        EXPECT_FALSE(fs::exists(f.wt)) << c.what;
        EXPECT_EQ(worktree_count(f.repo), 1) << c.what;
        EXPECT_EQ(branch_exists(f.repo, "feat/x"), c.feat_x_kept) << c.what;
        // A branch the user made in the worktree has to survive too, whatever the flag says.
        if (!c.switch_to.empty() && c.switch_to != "-") {
            EXPECT_TRUE(branch_exists(f.repo, c.switch_to)) << c.what;
        }
        EXPECT_TRUE(branch_exists(f.repo, "main")) << c.what;
    }
}

TEST(RemoveWorktree, NeverDeletesTheDefaultBranch) {
    GitSandbox box;
    fs::path repo = box.repo("app");
    // Git refuses to check out one branch in two worktrees, so the main work directory leaves
    // "main" before the new worktree takes it.
    git_ok(repo, {"checkout", "-q", "-b", "side"});
    fs::path wt = box.root() / "wt";
    git_ok(repo, {"worktree", "add", "-q", wt.string(), "main"});

    // The flag is set and the recorded name matches the checked-out branch, so the rule about the
    // default branch is all that keeps "main".
    auto removed = run_sync(remove_worktree(repo, wt, true, "main"));
    ASSERT_TRUE(removed.ok()) << removed.error().text();
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_TRUE(branch_exists(repo, "main"));
}

TEST(RemoveWorktree, FailedRemovalKeepsWorktreeAndBranch) {
    RemoveFixture f;
    git_ok(f.repo, {"worktree", "lock", f.wt.string()});  // a single --force does not remove it

    auto removed = run_sync(remove_worktree(f.repo, f.wt, true, "feat/x"));
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind(), SkivError::Kind::Git);
    EXPECT_FALSE(removed.error().message().empty());
    EXPECT_TRUE(fs::exists(f.wt));
    // The worktree that stayed still has this branch checked out, so the deletion may come only
    // after a successful removal.
    EXPECT_TRUE(branch_exists(f.repo, "feat/x"));
}

// Points HOME elsewhere for the life of the object.
class HomeOverride {
public:
    explicit HomeOverride(const fs::path& home) {
        // The value is copied before setenv, which may make the pointer from getenv stale. If HOME
        // was not set, saved_ stays empty.
        if (const char* h = ::getenv("HOME")) saved_ = h;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeOverride() {
        // An unset HOME is restored as unset, which is not the same as an empty one.
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // A copy would restore HOME a second time, at the end of its own life.
    HomeOverride(const HomeOverride&) = delete;
    HomeOverride& operator=(const HomeOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

TEST(RemoveWorktree, RefusesRootsHomeAndTheirParents) {
    GitSandbox box;
    fs::path ws = box.workspace("ws", {"api"});
    fs::path repo = ws / "api";
    fs::path wt = box.root() / "wt";
    git_ok(repo, {"worktree", "add", "-q", "-b", "feat/x", wt.string(), "main"});
    fs::path home = box.root() / "home" / "user";
    fs::create_directories(home);
    // Removing through this link would hit the repository, so links have to be resolved before
    // paths are compared.
    fs::create_directory_symlink(repo, box.root() / "link-to-repo");

    // Lies beside the repository, so refusing it can come from the workspace rule alone.
    fs::path other_ws = box.root() / "other-ws";
    fs::create_directories(other_ws);
    // `refused` is the reason the message must name. Where several rules apply, the repository's
    // is reported: box.root() holds the repository, the workspace and the home directory, and the
    // text says "repository root".
    struct Case {
        fs::path path;
        std::string refused;
        fs::path workspace;
    } cases[] = {
        {repo, "repository root", ws},
        {repo.string() + "/", "repository root", ws},
        {repo / ".", "repository root", ws},
        {"..", "repository root", ws},  // relative to the repository, as git reads it
        {box.root() / "link-to-repo", "repository root", ws},
        {ws, "repository root", ws},
        {"/", "repository root", ws},
        {other_ws, "workspace root", other_ws},
        {box.root(), "repository root", other_ws},
        {home, "home directory", ws},
        {home.parent_path(), "home directory", ws},
    };

    // Set after the directory exists and kept until the test ends. It puts the home directory
    // inside the sandbox, where its parent contains neither the repository nor a workspace.
    HomeOverride home_override(home);
    for (const auto& c : cases) {
        // Asks for the branch to be deleted as well, so a refusal has to come before both the
        // removal and the deletion.
        auto removed = run_sync(remove_worktree(repo, c.path, true, "main", c.workspace));
        ASSERT_FALSE(removed.ok()) << c.path;
        EXPECT_EQ(removed.error().kind(), SkivError::Kind::Git);
        // The path is quoted as the caller wrote it, not resolved: for ".." the message starts
        // with "Refusing to remove '..'".
        EXPECT_EQ(removed.error().message(),
                  "Refusing to remove '" + c.path.string() + "': it is or contains the " + c.refused);
    }

    EXPECT_TRUE(fs::exists(repo / "README.md"));
    EXPECT_TRUE(fs::exists(wt));
    // The main work directory and wt: after eleven refusals both are still registered.
    EXPECT_EQ(worktree_count(repo), 2);
    EXPECT_TRUE(branch_exists(repo, "main"));
}

}  // namespace
}  // namespace skiv::git
