#include "infra/git/repo.hpp"

#include <git2.h>

#include <mutex>
#include <string_view>

namespace skiv::git {
namespace {

void init_libgit2() {
    static std::once_flag once;
    std::call_once(once, [] { git_libgit2_init(); });
}

struct RepoHandle {
    git_repository* repo = nullptr;
    ~RepoHandle() {
        if (repo) git_repository_free(repo);
    }
};

struct BufHandle {
    git_buf buf = GIT_BUF_INIT;
    ~BufHandle() { git_buf_dispose(&buf); }
};

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool reference_exists(git_repository* repo, const char* name) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, repo, name) != 0) return false;
    git_reference_free(ref);
    return true;
}

}  // namespace

Result<std::filesystem::path> find_repo_root(const std::filesystem::path& path) {
    init_libgit2();
    const std::string& raw = path.native();
    if (has_nul(raw)) return SkivError::not_a_git_repo();

    BufHandle found;
    if (git_repository_discover(&found.buf, raw.c_str(), 1, nullptr) != 0) return SkivError::not_a_git_repo();
    RepoHandle handle;
    if (git_repository_open(&handle.repo, found.buf.ptr) != 0) return SkivError::not_a_git_repo();

    const char* workdir = git_repository_workdir(handle.repo);
    if (!workdir) return SkivError::git("Bare repositories are not supported");
    // libgit2 ends the work directory with a separator; callers take its name
    // and parent, which a trailing separator would make empty.
    std::string dir(workdir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return std::filesystem::path(dir);
}

Result<std::string> default_branch(const std::filesystem::path& repo_dir) {
    init_libgit2();
    const std::string& raw = repo_dir.native();
    if (has_nul(raw)) return SkivError::not_a_git_repo();
    RepoHandle handle;
    if (git_repository_open(&handle.repo, raw.c_str()) != 0) return SkivError::not_a_git_repo();
    for (std::string_view ref : {"refs/remotes/origin/main", "refs/remotes/origin/master"}) {
        if (reference_exists(handle.repo, std::string(ref).c_str()))
            return std::string(ref.substr(ref.rfind('/') + 1));
    }
    return std::string("main");
}

}  // namespace skiv::git
