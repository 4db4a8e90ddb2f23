// Multi-repository sessions through the real binary: create_session makes
// one worktree per repository under a session root and kill_session takes
// them all down; every repository failing leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool branch_exists(const fs::path& repo, const std::string& branch) {
    return !git_ok(repo, {"branch", "--list", branch}).empty();
}

// The splits of `text` at every "; ".
std::vector<std::string> split_parts(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        auto at = text.find("; ", from);
        out.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 2;
    }
}

// The "<repo>: <error>" parts of a create_session that failed in every
// repository, sorted (they come in the order the tasks finished); nullopt
// when the reply is not that failure.
std::optional<std::vector<std::string>> failed_repos(const ToolReply& r) {
    const std::string prefix = "Internal error: Git error: Failed to create worktrees in any repo: ";
    if (!r.ok || !r.is_error || r.text.rfind(prefix, 0) != 0) return std::nullopt;
    std::vector<std::string> parts = split_parts(r.text.substr(prefix.size()));
    std::sort(parts.begin(), parts.end());
    return parts;
}

// A multi-repository workspace "mono" holding the repositories api and web,
// served by its own `skiv --mcp` under the fixture's private tmux server.
class MultiRepoSessionTools : public LiveWorkspace {
protected:
    MultiRepoSessionTools() : multi_(TestWorkspace::multi(sandbox_, "mono", {"api", "web"}, tmux().home())) {
        WorkspaceConfig cfg;
        cfg.session_command = fake_agent_path().string();
        multi_.write_workspace_config(cfg);
    }

    const TestWorkspace& multi() const { return multi_; }

    ToolReply mcall(const std::string& tool, Json args) {
        if (!server_) {
            SpawnSpec s;
            s.program = SKIV_BINARY;
            s.args = {"--mcp", "--workspace", multi_.root().string()};
            s.cwd = multi_.root();
            s.env["HOME"] = tmux().home().string();
            s.stderr_file = scratch() / "multi-server-stderr";
            server_ = std::make_unique<ChildProcess>(s);
        }
        return call(*server_, tool, std::move(args));
    }

    std::optional<std::string> windows() {
        return tmux_output({"list-windows", "-t", "=" + multi_.tmux_session() + ":", "-F", "#{window_name}"});
    }

private:
    GitSandbox sandbox_;
    TestWorkspace multi_;
    std::unique_ptr<ChildProcess> server_;  // last: stopped before the repositories go
};

TEST_F(MultiRepoSessionTools, CreatesOneWorktreePerRepoUnderASessionRootAndKillsThemAll) {
    const fs::path base = multi().root().parent_path();
    struct Made {
        std::string name;
        Session session;
    };
    std::vector<Made> made;
    for (const std::string name : {"keep", "drop"}) {
        ToolReply r = mcall("create_session", {{"name", name}});
        ASSERT_FALSE(r.is_error) << r.text;
        WorkspaceState state = multi().state();
        auto it = std::find_if(state.sessions.begin(), state.sessions.end(),
                               [&](const Session& s) { return s.name == name; });
        ASSERT_NE(it, state.sessions.end());
        const Session& s = *it;

        // The reply names the session root, not one of the worktrees.
        EXPECT_EQ(s.worktree_path.parent_path(), base);
        EXPECT_TRUE(std::regex_match(s.worktree_path.filename().string(), std::regex("mono-skiv-[0-9a-f]{8}")))
            << s.worktree_path;
        EXPECT_EQ(r.text, "{\n  \"branch\": \"feat/" + name + "\",\n  \"id\": \"" + s.id.to_string() +
                              "\",\n  \"name\": \"" + name + "\",\n  \"worktree_path\": \"" +
                              s.worktree_path.string() + "\"\n}");

        // One worktree per repository, on the session's branch, recorded by repository name.
        const std::map<std::string, fs::path> expected_map = {{"api", s.worktree_path / "api"},
                                                              {"web", s.worktree_path / "web"}};
        EXPECT_EQ(s.repo_worktrees, expected_map);
        for (const fs::path& repo : multi().repos()) {
            const fs::path wt = s.worktree_path / repo.filename();
            ASSERT_TRUE(fs::is_directory(wt)) << wt;
            EXPECT_EQ(git_ok(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/" + name);
            EXPECT_NE(git_ok(repo, {"worktree", "list", "--porcelain"}).find("worktree " + wt.string()),
                      std::string::npos);
        }
        EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
        made.push_back({name, s});
    }
    ASSERT_TRUE(eventually([&] { return fake().invocations().size() == 2; }));
    EXPECT_EQ(fake().invocations()[0].cwd, made[0].session.worktree_path.string());

    // delete_branch as the text "true" counts; absent it keeps the branches.
    struct Case {
        std::string name;
        Json args;
        bool branch_kept;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"keep", {{"name", "keep"}, {"force", true}}, true,
         "{\n  \"delete_branch\": false,\n  \"name\": \"keep\",\n  \"status\": \"killed\"\n}"},
        {"drop", {{"name", "drop"}, {"force", "true"}, {"delete_branch", "true"}}, false,
         "{\n  \"delete_branch\": true,\n  \"name\": \"drop\",\n  \"status\": \"killed\"\n}"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Session& s = made[i].session;
        ToolReply r = mcall("kill_session", c.args);
        EXPECT_FALSE(r.is_error) << c.name << ": " << r.text;
        EXPECT_EQ(r.text, c.reply);

        EXPECT_FALSE(fs::exists(s.worktree_path)) << c.name;
        for (const fs::path& repo : multi().repos()) {
            EXPECT_EQ(git_ok(repo, {"worktree", "list", "--porcelain"}).find(s.worktree_path.string()),
                      std::string::npos)
                << c.name << " in " << repo;
            EXPECT_EQ(branch_exists(repo, "feat/" + c.name), c.branch_kept) << c.name << " in " << repo;
            EXPECT_TRUE(branch_exists(repo, "main")) << repo;
        }
        auto names = windows();
        ASSERT_TRUE(names);
        EXPECT_EQ(names->find(c.name), std::string::npos) << *names;
    }
    EXPECT_TRUE(multi().state().sessions.empty());
    EXPECT_TRUE(session_dirs(base).empty());
}

TEST_F(MultiRepoSessionTools, EveryRepoFailingIsAnInternalGitErrorWithNothingLeft) {
    const fs::path base = multi().root().parent_path();
    const std::string state_before = multi().state_text();

    ToolReply r = mcall("create_session", {{"name", "nowhere"}, {"base", "no-such-base"}});
    auto parts = failed_repos(r);
    ASSERT_TRUE(parts) << r.text;

    // Each error carries, untrimmed, what git said when the fallback that
    // checks out an existing branch failed too.
    std::vector<std::string> expected;
    for (const fs::path& repo : multi().repos()) {
        GitRun fallback = git_run(repo, {"worktree", "add", (scratch() / "probe").string(), "feat/nowhere"});
        ASSERT_NE(fallback.code, 0) << fallback.out;
        expected.push_back(repo.filename().string() + ": Git error: " + fallback.err);
    }
    EXPECT_EQ(*parts, expected) << r.text;

    EXPECT_TRUE(session_dirs(base).empty());
    EXPECT_EQ(multi().state_text(), state_before);
    for (const fs::path& repo : multi().repos()) EXPECT_FALSE(branch_exists(repo, "feat/nowhere")) << repo;
    auto names = windows();
    EXPECT_TRUE(!names || names->find("nowhere") == std::string::npos) << *names;
    EXPECT_TRUE(fake().invocations().empty());
}

// Without a remote named origin in either repository, each repository's
// part names the missing base.
TEST_F(MultiRepoSessionTools, WithoutOriginEachRepoNamesTheMissingBase) {
    for (const fs::path& repo : multi().repos()) git_ok(repo, {"remote", "remove", "origin"});
    ToolReply r = mcall("create_session", {{"name", "a1"}});
    auto parts = failed_repos(r);
    ASSERT_TRUE(parts) << r.text;
    std::vector<std::string> expected;
    for (const fs::path& repo : multi().repos())
        expected.push_back(repo.filename().string() + ": Git error: the base origin/main does not exist in " +
                           repo.string() +
                           ": new sessions branch from origin/<default branch>. Add a remote named origin and fetch "
                           "it (git remote add origin URL && git fetch origin), or give a base.");
    EXPECT_EQ(*parts, expected) << r.text;
    EXPECT_TRUE(session_dirs(multi().root().parent_path()).empty());
}

}  // namespace
}  // namespace skiv::test
