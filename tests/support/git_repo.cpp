/*
 * Builds throwaway repositories for tests by running the git program itself. git_run is the base:
 * it isolates the environment, waits for the process to finish and flattens the result into a
 * GitRun; git_ok adds a test failure on a non-zero code. The sandbox methods issue their git
 * commands through git_ok, whose failures are not fatal, so after a failed step the later ones
 * still run and may report failures of their own. Two counters in the sandbox number the origins
 * and clones so their paths do not collide.
 */
#include "support/git_repo.hpp"

#include <stdlib.h>

#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "infra/process/process.hpp"
#include "support/async.hpp"
#include "util/text.hpp"

namespace skiv::test {
namespace fs = std::filesystem;

void isolate_git() {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Skiv Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@skiv.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Skiv Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@skiv.invalid", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    // A test run from inside a git hook would otherwise act on that repository.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                          "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES",
                          "GIT_NAMESPACE", "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS"})
        ::unsetenv(v);
}

// The isolation is applied again on each run, so a variable changed since the last one cannot leak
// in. Output is returned untrimmed.
GitRun git_run(const fs::path& dir, std::vector<std::string> args) {
    isolate_git();
    proc::Command cmd{"git", std::move(args), dir, {}};
    auto r = run_sync(proc::run(std::move(cmd)));
    GitRun out;
    if (!r) {
        out.err = r.error().text();
        return out;
    }
    // A process that did not exit normally gets -1 too, the same code as a failed start, so the
    // code alone cannot tell the two apart.
    out.code = r->status.exited() ? r->status.code : -1;
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    return out;
}

std::string git_ok(const fs::path& dir, std::vector<std::string> args) {
    std::string shown;
    // The text for the failure message is built first, because the arguments are moved away on the
    // next line.
    for (const auto& a : args) shown += " " + a;
    GitRun r = git_run(dir, std::move(args));
    if (r.code != 0) ADD_FAILURE() << "git" << shown << " in " << dir << " failed: " << r.err;
    return std::string(text::trim(r.out));
}

GitSandbox::GitSandbox() : dir_("skiv-git") { isolate_git(); }

fs::path GitSandbox::repo(const std::string& name, Origin origin, const fs::path& parent) {
    const fs::path dir = (parent.empty() ? root() : parent) / name;
    fs::create_directories(dir);
    const std::string first = origin == Origin::Master ? "master" : "main";
    git_ok(dir, {"init", "-q", "-b", first});
    std::ofstream(dir / "README.md") << "# " << name << "\n";
    git_ok(dir, {"add", "README.md"});
    git_ok(dir, {"commit", "-q", "-m", "initial commit"});
    if (origin == Origin::None) return dir;

    // The number keeps origins apart when two workspaces hold a repository of the same name: the
    // first "api" gets origins/1-api.git, the next origins/2-api.git.
    const fs::path bare = root() / "origins" / (std::to_string(++origins_) + "-" + name + ".git");
    fs::create_directories(bare);
    git_ok(bare, {"init", "-q", "--bare", "-b", first});
    git_ok(dir, {"remote", "add", "origin", bare.string()});
    git_ok(dir, {"push", "-q", "origin", first});
    // The refspec pushes local main to a remote branch called master, so both branches start at
    // the same commit and no local master appears.
    if (origin == Origin::MainAndMaster) git_ok(dir, {"push", "-q", "origin", "main:master"});
    git_ok(dir, {"fetch", "-q", "origin"});
    return dir;
}

fs::path GitSandbox::bare_repo(const std::string& name) {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    git_ok(dir, {"init", "-q", "--bare", "-b", "main"});
    return dir;
}

fs::path GitSandbox::workspace(const std::string& name, const std::vector<std::string>& repos, Origin origin) {
    const fs::path dir = root() / name;
    fs::create_directories(dir);
    for (const auto& r : repos) repo(r, origin, dir);
    return dir;
}

// The commit is made in a fresh clone and pushed to the shared origin, which leaves the given
// repository's files and refs untouched. The branch must already exist on origin, or the clone
// fails.
std::string GitSandbox::advance_origin(const fs::path& repo, const std::string& branch) {
    const std::string url = git_ok(repo, {"remote", "get-url", "origin"});
    const fs::path clone = root() / "clones" / std::to_string(++clones_);
    fs::create_directories(clone.parent_path());
    git_ok(clone.parent_path(), {"clone", "-q", "-b", branch, url, clone.string()});
    // The number changes the content each time. With fixed text, a second advance of the same
    // branch would find nothing to commit.
    std::ofstream(clone / "upstream.txt") << "from upstream " << clones_ << "\n";
    git_ok(clone, {"add", "upstream.txt"});
    git_ok(clone, {"commit", "-q", "-m", "upstream change"});
    git_ok(clone, {"push", "-q", "origin", branch});
    return git_ok(clone, {"rev-parse", "HEAD"});
}

}  // namespace skiv::test
