// `skiv init`: which directory becomes the workspace, what its first state
// holds, and what is refused without writing anything.

#include "commands/init/init_workspace.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/state/state_manager.hpp"
#include "infra/tmux/target.hpp"
#include "support/async.hpp"
#include "support/git_repo.hpp"
#include "util/workspace_id.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using commands::init::init_workspace;
using commands::init::Made;

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// tmux keeps these in a session name as they are; "." and ":" it would change.
bool tmux_keeps(const std::string& name) {
    // Iterates as unsigned char: with a signed char, the bytes of a UTF-8 name from 0x80 up would
    // be negative and fail the test against 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '.' || c == ':' || c == '\\') return false;
    return true;
}

// Each test gets a fresh instance and so its own git sandbox; the tests can reuse names such as
// shop without meeting each other's state.
class InitWorkspace : public ::testing::Test {
protected:
    Result<Made> init(const fs::path& dir) { return run_sync(init_workspace(dir)); }
    std::string origin_of(const fs::path& repo) { return git_ok(repo, {"remote", "get-url", "origin"}); }
    GitSandbox git_;
};

TEST_F(InitWorkspace, WhichDirectoryBecomesTheWorkspaceAndWhatItsStateHolds) {
    // The default branch here is master, so a workspace that merely fell back to main would show
    // up as wrong.
    const fs::path shop = git_.repo("shop", Origin::Master);
    fs::create_directories(shop / "src" / "deep");
    // The repositories are given as web, api, while the table expects api, web: the order in the
    // state does not follow the order given here.
    const fs::path folder = git_.workspace("folder", {"web", "api"});
    fs::create_directories(folder / "notes");                      // no repository
    fs::create_symlink(shop, folder / "linked");                    // a link is not one of its own
    std::ofstream(folder / "README.md") << "several repositories\n";  // nor is a file
    const fs::path mixed = git_.workspace("mixed", {"one"});
    git_.repo("two", Origin::Master, mixed);
    // Both repositories share master and the workspace takes it. The folder mixed holds main and
    // master; there the workspace gets main while each repository keeps its own.
    const fs::path older = git_.workspace("older", {"x", "y"}, Origin::Master);
    const fs::path lone = git_.repo("lone", Origin::None);

    struct Case {
        const char* label;
        fs::path dir;                   // given to init
        fs::path root;                  // the workspace made
        WorkspaceKind kind;
        std::string default_branch;
        std::optional<std::string> remote;
        std::vector<std::string> repos;  // names, in order
        std::vector<std::string> repo_branches;
    };
    const Case cases[] = {
        {"a repository", shop, shop, WorkspaceKind::SingleRepo, "master", origin_of(shop), {}, {}},
        {"a folder of repositories", folder, folder, WorkspaceKind::MultiRepo, "main", std::nullopt, {"api", "web"},
         {"main", "main"}},
        {"repositories of one default branch", older, older, WorkspaceKind::MultiRepo, "master", std::nullopt,
         {"x", "y"}, {"master", "master"}},
        {"repositories of two default branches", mixed, mixed, WorkspaceKind::MultiRepo, "main", std::nullopt,
         {"one", "two"}, {"main", "master"}},
        {"a repository without origin", lone, lone, WorkspaceKind::SingleRepo, "main", std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto made = init(c.dir);
        ASSERT_TRUE(made.ok()) << made.error().text();
        // Canonical form, because the state holds resolved paths; a temporary directory reached
        // through a link would otherwise compare unequal.
        const fs::path root = fs::canonical(c.root);
        EXPECT_EQ(made->state_file, root / ".skiv" / "workspace.json");

        // What the store loads back is what was made.
        auto loaded = StateManager(root).load_snapshot();
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        // Equality of the whole state shows that nothing is lost in writing and reading, so the
        // checks below on the loaded copy count for the returned one too.
        EXPECT_EQ(*loaded, made->state);
        const Workspace& ws = loaded->workspace;
        EXPECT_EQ(ws.root, root);
        EXPECT_EQ(ws.name, root.filename().string());
        EXPECT_EQ(ws.kind, c.kind);
        EXPECT_EQ(ws.default_branch, c.default_branch);
        EXPECT_EQ(ws.remote_url, c.remote);
        EXPECT_EQ(ws.worktree_base_dir, root.parent_path());
        std::vector<std::string> names, branches;
        // For a single repository the list is empty, so this loop does not run and both vectors
        // stay empty, as the {} in the table expects.
        for (const RepoInfo& r : ws.repos) {
            names.push_back(r.name);
            branches.push_back(r.default_branch);
            EXPECT_EQ(r.root, root / r.name);
            EXPECT_EQ(r.remote_url, origin_of(r.root));
        }
        EXPECT_EQ(names, c.repos);
        EXPECT_EQ(branches, c.repo_branches);
        EXPECT_TRUE(loaded->sessions.empty());
        EXPECT_TRUE(loaded->agents.empty());
        EXPECT_TRUE(loaded->open_files.empty());
        // For shop this is skiv-shop- and the first eight characters of the id computed from the
        // root path. Plain concatenation is enough here because none of these names has a
        // character that tmux would change.
        EXPECT_EQ(loaded->tmux_session_name,
                  "skiv-" + ws.name + "-" + workspace_id(root.native()).substr(0, 8));
    }
}

TEST_F(InitWorkspace, InsideARepositoryItsRootBecomesTheWorkspace) {
    const fs::path shop = git_.repo("shop");
    fs::create_directories(shop / "src" / "deep");
    auto made = init(shop / "src" / "deep");
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(made->state.workspace.root, shop);
    EXPECT_TRUE(fs::exists(shop / ".skiv" / "workspace.json"));
    EXPECT_FALSE(fs::exists(shop / "src" / "deep" / ".skiv"));
    // A relative directory counts from the current one.
    const fs::path folder = git_.workspace("folder", {"web"});
    // The current directory belongs to the whole process. It is put back before the next ASSERT,
    // which returns from the test on failure and would leave later tests in the wrong place.
    const fs::path before = fs::current_path();
    fs::current_path(folder.parent_path());
    auto relative = init("folder");
    fs::current_path(before);
    ASSERT_TRUE(relative.ok()) << relative.error().text();
    EXPECT_EQ(relative->state.workspace.root, folder);
}

TEST_F(InitWorkspace, TwoClonesOfOneNameGetTwoTmuxSessions) {
    // Both directories end in shop, so the workspace names are equal and just the path, through
    // the id at the end, can tell the sessions apart.
    const fs::path a = git_.repo("shop", Origin::Main, git_.root() / "a");
    const fs::path b = git_.repo("shop", Origin::Main, git_.root() / "b");
    auto first = init(a);
    auto second = init(b);
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string one = first->state.tmux_session_name, two = second->state.tmux_session_name;
    EXPECT_NE(one, two);
    for (const std::string& name : {one, two}) {
        EXPECT_TRUE(name.starts_with("skiv-shop-")) << name;
        EXPECT_TRUE(tmux_keeps(name)) << name;
        // Sanitizing must change nothing, so code that sanitizes the stored name again still ends
        // up with the same session.
        EXPECT_EQ(tmux::sanitize_session_name(name), name);
    }
    // A name tmux would change is made of what it keeps.
    const fs::path dotted = git_.repo("my.app:v2");
    auto odd = init(dotted);
    ASSERT_TRUE(odd.ok()) << odd.error().text();
    // The workspace keeps its directory's name; just the session name replaces the dot and the
    // colon, turning my.app:v2 into my_app_v2.
    EXPECT_EQ(odd->state.workspace.name, "my.app:v2");
    EXPECT_TRUE(odd->state.tmux_session_name.starts_with("skiv-my_app_v2-")) << odd->state.tmux_session_name;
    EXPECT_TRUE(tmux_keeps(odd->state.tmux_session_name));
}

TEST_F(InitWorkspace, RefusalsWriteNothing) {
    const fs::path empty = git_.root() / "empty";
    fs::create_directories(empty / "plain");
    const fs::path file = git_.root() / "file.txt";
    std::ofstream(file) << "x";
    const fs::path linked = git_.repo("linked");
    const fs::path elsewhere = git_.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // Writing through this link would put workspace.json straight into elsewhere, outside the
    // repository.
    fs::create_symlink(elsewhere, linked / ".skiv");
    const fs::path blocked = git_.repo("blocked");
    std::ofstream(blocked / ".skiv") << "not a directory";

    struct Case {
        const char* label;
        fs::path dir;
        std::string says;         // part of the refusal
        fs::path untouched;       // where no .skiv/workspace.json may appear
    };
    // The last column is where a wrong write would land: for the file it is the parent, since a
    // file can hold nothing, and for the link it is the link's target.
    const Case cases[] = {
        {"an empty folder", empty, "is in no git repository and holds none among its own directories", empty},
        {"no such directory", git_.root() / "missing", "No such file or directory", git_.root() / "missing"},
        {"a file", file, "not a directory", git_.root()},
        {".skiv a link", linked, "is a symbolic link", elsewhere},
        {".skiv a file", blocked, "exists and is not a directory", blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto made = init(c.dir);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().kind(), SkivError::Kind::Other);
        EXPECT_NE(made.error().text().find(c.says), std::string::npos) << made.error().text();
        EXPECT_FALSE(fs::exists(c.untouched / ".skiv" / "workspace.json"));
        EXPECT_FALSE(fs::exists(c.untouched / "workspace.json"));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(read_text(blocked / ".skiv"), "not a directory");
}

TEST_F(InitWorkspace, AnExistingWorkspaceIsLeftAsItIs) {
    const fs::path shop = git_.repo("shop");
    ASSERT_TRUE(init(shop).ok());
    const fs::path file = shop / ".skiv" / "workspace.json";
    // A state with a session in it, as a running workspace has.
    auto state = StateManager(shop).load_snapshot();
    ASSERT_TRUE(state.ok());
    // The added session makes this state differ from a freshly made one, so an overwrite by init
    // would change the text.
    state->sessions.push_back(Session::create("api", "feat/api", shop, "@3"));
    ASSERT_TRUE(StateManager(shop).save(*state).ok());
    const std::string text = read_text(file);
    // The inode is compared as well: replacing the file by a rename would give a new inode even
    // when the text is identical.
    struct stat before{};
    ::stat(file.c_str(), &before);

    // The state directory itself lies in the repository, so it leads to the same root and the same
    // refusal.
    for (const fs::path& dir : {shop, shop / ".skiv"}) {
        auto again = init(dir);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error().text(), shop.string() + " is a workspace already: " + file.string() +
                                            " exists and was left as it is");
    }
    struct stat after{};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(read_text(file), text);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // The store's own check, for a file that appears after init looked.
    EXPECT_EQ(StateManager(shop).create(*state).value(), false);
    EXPECT_EQ(read_text(file), text);
    // Also a dangling link in the state file's place is never written through.
    fs::remove(file);
    // An existence test that follows links reports a dangling one as missing, so create has to
    // notice the link itself. It returns false, with no error, and the target is not made.
    fs::create_symlink(git_.root() / "target.json", file);
    EXPECT_EQ(StateManager(shop).create(*state).value(), false);
    EXPECT_FALSE(fs::exists(git_.root() / "target.json"));
}

}  // namespace
}  // namespace skiv::test
