// Start-up without the window: tabs restored from the tabs file, the
// current-directory fallback, and the tmux option pass on a private server.

#include "startup/startup.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "support/git_repo.hpp"
#include "support/tmux_server.hpp"
#include "util/workspace_id.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;

// Changes the process's current directory while it lives.
class ScopedCwd {
public:
    // The old directory is stored before the change, because members are initialized before the
    // constructor body runs. The current directory belongs to the whole process, so code on other
    // threads sees the change too.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() {
        // With an error code the call reports failure without throwing, which matters in a
        // destructor: the old directory may be gone by then.
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// Gives a test its own home folder and an empty registry. The registry is declared last and
// therefore destroyed before the home folder.
class Restore : public ::testing::Test {
protected:
    // The folder is created first because fs::canonical fails on a path that does not exist. The
    // canonical form lets later comparisons hold even when the temporary folder is reached through
    // a symbolic link.
    fs::path dir(const std::string& rel) {
        fs::path p = home_.root() / rel;
        fs::create_directories(p);
        return fs::canonical(p);
    }
    // Resolving the path first gives a link and its target the same id. It throws for a missing
    // path, so the id of a folder that a test removes must be taken before the removal.
    static std::string id_of(const fs::path& p) { return workspace_id(fs::canonical(p).native()); }
    // Builds the text with the program's own renderer, so these tests follow its format; other
    // forms are written out by hand where they are needed.
    std::string tabs_text(std::vector<fs::path> paths, std::optional<std::string> active) {
        TabsFile f;
        for (const auto& p : paths) f.tabs.push_back(p.string());
        f.active = std::move(active);
        return render_tabs_file(f);
    }

    test::DesktopHome home_;
    WorkspaceRegistry registry_;
};

TEST_F(Restore, MissingPathsAreSkippedAndTheActiveTabRestored) {
    fs::path a = dir("a"), b = dir("b"), c = dir("c");
    std::string text = tabs_text({a, b, c}, id_of(c));
    // The folder goes after the text naming it was built, which leaves a stale entry between two
    // good ones.
    fs::remove(b);
    restore_tabs(registry_, text);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(registry_.tab_order, (std::vector<std::string>{id_of(a), id_of(c)}));
    EXPECT_EQ(registry_.active, id_of(c));
}

TEST_F(Restore, AnActiveIdNotRestoredFallsBackToTheFirstTab) {
    fs::path a = dir("a"), b = dir("b");
    // The id of b is computed while the folder still exists; after the removal id_of would throw.
    std::string text = tabs_text({a, b}, id_of(b));
    fs::remove(b);
    restore_tabs(registry_, text);
    EXPECT_EQ(registry_.tab_order, (std::vector<std::string>{id_of(a)}));
    EXPECT_EQ(registry_.active, id_of(a));
}

TEST_F(Restore, OneDirectoryNamedTwiceIsOneTab) {
    fs::path a = dir("a");
    fs::create_directory_symlink(a, home_.root() / "also-a");
    // All three entries resolve to the same folder and thus the same id, so one tab remains. With
    // no active id in the file, the first tab becomes active.
    restore_tabs(registry_, tabs_text({a, home_.root() / "also-a", a}, std::nullopt));
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id_of(a)});
    EXPECT_EQ(registry_.active, id_of(a));
}

TEST_F(Restore, OlderAndLooserFormsAndUndecodableText) {
    fs::path a = dir("a"), b = dir("b");
    // An unknown key is ignored, and a null active id leaves the choice to the first tab.
    restore_tabs(registry_, R"({"tabs": [")" + a.string() + R"("], "active": null, "extra": 1})");
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id_of(a)});
    EXPECT_EQ(registry_.active, id_of(a));

    WorkspaceRegistry older;
    // A bare array of paths, without the surrounding object, is read as the list of tabs.
    restore_tabs(older, R"([")" + a.string() + R"(", ")" + b.string() + R"("])");
    EXPECT_EQ(older.tab_order, (std::vector<std::string>{id_of(a), id_of(b)}));

    WorkspaceRegistry nothing;
    // The id belongs to an existing folder, but without a list of tabs nothing is opened, and an
    // active id alone does not create a workspace.
    restore_tabs(nothing, R"({"active": ")" + id_of(a) + R"("})");
    EXPECT_TRUE(nothing.workspaces.empty());
    EXPECT_FALSE(nothing.active.has_value());
}

class Fallback : public Restore {
protected:
    // Runs after the members of Restore are built and before a test body calls git.
    Fallback() { test::isolate_git(); }
};

TEST_F(Fallback, TheRepositoryRootWithSkivFromASubdirectory) {
    fs::path repo = dir("repo");
    test::git_ok(repo, {"init", "-q"});
    fs::create_directories(repo / ".skiv");
    fs::path sub = dir("repo/src/deep");
    // The start folder has no .skiv of its own, so the workspace has to come from the repository
    // root two levels up.
    open_start_workspace(registry_, sub);
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id_of(repo)});
    EXPECT_EQ(registry_.active, id_of(repo));
}

TEST_F(Fallback, ADirectoryWithSkivOutsideAnyRepository) {
    fs::path plain = dir("plain");
    fs::create_directories(plain / ".skiv");
    open_start_workspace(registry_, plain);
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id_of(plain)});
}

TEST_F(Fallback, ARepositoryWithoutSkivFallsToTheDirectoryItself) {
    fs::path repo = dir("repo");
    test::git_ok(repo, {"init", "-q"});
    fs::path sub = dir("repo/tool");
    open_start_workspace(registry_, sub);
    // Neither the root nor the subdirectory holds .skiv yet, so nothing opens. The registry stays
    // empty and can serve the second call below.
    EXPECT_TRUE(registry_.workspaces.empty());

    fs::create_directories(sub / ".skiv");
    open_start_workspace(registry_, sub);
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id_of(sub)});
}

TEST_F(Fallback, StartUpRestoresTheTabsFileThenOpensTheStartDirectory) {
    fs::path here = dir("here");
    fs::create_directories(here / ".skiv");
    fs::path other = dir("other");
    // restore_workspaces is given no start directory, so the process's current directory decides
    // which workspace is opened beside the restored tabs.
    ScopedCwd cwd(here);
    auto saved = [&] { return parse_tabs_file(test::read_text(home_.tabs_file())); };

    // A tabs file that restores something: the start directory's workspace
    // is opened beside it, as the active tab, and the file says so.
    fs::create_directories(home_.tabs_file().parent_path());
    test::write_text(home_.tabs_file(), tabs_text({other}, id_of(other)));
    // Each stage uses a new registry, as a new start of the program would, so the tabs file is
    // what carries state from one to the next.
    AsyncLocked<WorkspaceRegistry> restored;
    restore_workspaces(restored, tabs_file());
    // The lock guard is a temporary that lasts until the end of the statement. Each check takes
    // the lock and releases it again before the next one.
    EXPECT_EQ(restored.lock_blocking()->tab_order, (std::vector<std::string>{id_of(other), id_of(here)}));
    EXPECT_EQ(restored.lock_blocking()->active, id_of(here));
    EXPECT_EQ(saved(), (TabsFile{{other.string(), here.string()}, id_of(here)}));

    // Already among the restored tabs: no second tab, and it becomes active.
    test::write_text(home_.tabs_file(), tabs_text({here, other}, id_of(other)));
    AsyncLocked<WorkspaceRegistry> among;
    restore_workspaces(among, tabs_file());
    EXPECT_EQ(among.lock_blocking()->tab_order, (std::vector<std::string>{id_of(here), id_of(other)}));
    EXPECT_EQ(among.lock_blocking()->active, id_of(here));
    EXPECT_EQ(saved(), (TabsFile{{here.string(), other.string()}, id_of(here)}));

    // One that restores nothing: the current directory alone.
    test::write_text(home_.tabs_file(), tabs_text({home_.root() / "gone"}, std::nullopt));
    // The folder named in the file was not created, so its entry is skipped and no tab is restored
    // from it.
    AsyncLocked<WorkspaceRegistry> fell_back;
    restore_workspaces(fell_back, tabs_file());
    EXPECT_EQ(fell_back.lock_blocking()->tab_order, std::vector<std::string>{id_of(here)});

    // No tabs file at all: the same, and the file is written, so that the
    // next start, wherever it is, finds this tab.
    fs::remove(home_.tabs_file());
    AsyncLocked<WorkspaceRegistry> no_file;
    restore_workspaces(no_file, tabs_file());
    EXPECT_EQ(no_file.lock_blocking()->tab_order, std::vector<std::string>{id_of(here)});
    EXPECT_EQ(saved(), (TabsFile{{here.string()}, id_of(here)}));
    {
        // The guard puts the current directory back to here at the end of the block. Since other
        // has no .skiv, the tab found below can only have come from the file.
        ScopedCwd next(other);  // no workspace there
        AsyncLocked<WorkspaceRegistry> next_start;
        restore_workspaces(next_start, tabs_file());
        EXPECT_EQ(next_start.lock_blocking()->tab_order, std::vector<std::string>{id_of(here)});
    }

    // Started where there is no workspace: the restored tabs alone, the
    // file's active one active, and the file left as it was.
    const std::string file = tabs_text({here, other}, id_of(other));
    test::write_text(home_.tabs_file(), file);
    // Declared after cwd and so destroyed before it: the process returns to here first and then to
    // the directory it had before the test.
    ScopedCwd elsewhere(dir("elsewhere"));
    AsyncLocked<WorkspaceRegistry> plain;
    restore_workspaces(plain, tabs_file());
    EXPECT_EQ(plain.lock_blocking()->tab_order, (std::vector<std::string>{id_of(here), id_of(other)}));
    EXPECT_EQ(plain.lock_blocking()->active, id_of(other));
    // Compares the raw text, not the parsed tabs, so even a rewrite with the same meaning but
    // different formatting would show.
    EXPECT_EQ(test::read_text(home_.tabs_file()), file);

    // Later changes, whoever makes them, are written too.
    plain.lock_blocking()->remove_workspace(id_of(here));
    EXPECT_EQ(saved(), (TabsFile{{other.string()}, id_of(other)}));
}

class TmuxPass : public ::testing::Test {
protected:
    // tmux prints a set option as its name and value, and nothing for one that is not set at the
    // level asked about. That is how the test tells a session's own value from an inherited global
    // one.
    std::string option(const std::vector<std::string>& args) {
        std::vector<std::string> full{"show-options"};
        full.insert(full.end(), args.begin(), args.end());
        return server_.tmux(full);
    }
    test::TmuxServer server_;
};

TEST_F(TmuxPass, SetsGlobalOptionsAndThoseOfSkivSessionsOnly) {
    // The bare prefix "skiv-" is the edge case that must still count as a skiv session, while
    // "work" is the one that must be left alone.
    for (const char* name : {"skiv-shop", "work", "skiv-"})
        server_.tmux({"new-session", "-d", "-s", name});
    test::run_sync(configure_tmux_scrollback());

    EXPECT_EQ(option({"-g", "history-limit"}), "history-limit 50000");
    EXPECT_EQ(option({"-g", "-w", "alternate-screen"}), "alternate-screen off");
    // The equals sign asks tmux for an exact session name instead of a prefix match, and the
    // trailing colon selects that session's current window, which the window option needs.
    for (const char* skiv : {"=skiv-shop:", "=skiv-:"}) {
        EXPECT_EQ(option({"-t", skiv, "history-limit"}), "history-limit 50000") << skiv;
        EXPECT_EQ(option({"-w", "-t", skiv, "alternate-screen"}), "alternate-screen off") << skiv;
    }
    // Not a skiv session: nothing of its own, only the global values.
    EXPECT_EQ(option({"-t", "=work:", "history-limit"}), "");
    EXPECT_EQ(option({"-w", "-t", "=work:", "alternate-screen"}), "");
}

TEST_F(TmuxPass, WithoutAServerThePassEndsQuietlyAndStartsNone) {
    test::run_sync(configure_tmux_scrollback());
    proc::Command ls;
    ls.program = "tmux";
    ls.args = {"list-sessions"};
    auto r = test::run_sync(proc::run(std::move(ls)));
    // The first check shows that tmux itself could be run, so the failing status below means there
    // was no server to list, not that the program was missing. Listing sessions does not start a
    // server.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->status.success());
}

}  // namespace
}  // namespace skiv::desktop
