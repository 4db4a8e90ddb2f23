#pragma once
// Small real git repositories for tests, each with a local bare `origin`.
//
// Git in the test process ignores the user's and the system's configuration
// and commits with a fixed identity, so results never depend on the machine.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace skiv::test {

// Sets the process environment git reads (idempotent).
void isolate_git();

struct GitRun {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs git in `dir`; a failure to start is reported as code -1.
GitRun git_run(const std::filesystem::path& dir, std::vector<std::string> args);
// Runs git in `dir`, fails the current test on a non-zero exit, and returns
// its standard output trimmed.
std::string git_ok(const std::filesystem::path& dir, std::vector<std::string> args);

// Which branches the repository's origin has; None means no remote at all.
enum class Origin { None, Main, Master, MainAndMaster };

// A temporary directory in which repositories and workspaces are made; all
// of it goes when the sandbox does.
class GitSandbox {
public:
    GitSandbox();

    const std::filesystem::path& root() const { return dir_.path(); }

    // A repository at `parent`/`name` (parent defaults to the sandbox root)
    // with one commit holding README.md on "master" for Origin::Master and on
    // "main" otherwise. Its origin lives under the sandbox's "origins"
    // directory, outside any workspace, and holds the branches named.
    std::filesystem::path repo(const std::string& name, Origin origin = Origin::Main,
                               const std::filesystem::path& parent = {});

    // A bare repository at the sandbox root.
    std::filesystem::path bare_repo(const std::string& name);

    // A folder holding one repository per name, each with its own origin.
    std::filesystem::path workspace(const std::string& name, const std::vector<std::string>& repos,
                                    Origin origin = Origin::Main);

    // Adds a commit to origin's `branch` that the repository has not fetched
    // yet, and returns its id.
    std::string advance_origin(const std::filesystem::path& repo, const std::string& branch);

private:
    TempDir dir_;
    int origins_ = 0;
    int clones_ = 0;
};

}  // namespace skiv::test
