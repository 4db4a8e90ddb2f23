/*
 * Finds the work directory that holds a path and picks a repository's default branch, calling
 * libgit2 through function pointers resolved at run time. Both public functions first fetch the
 * shared table from git2() and return its load error if it has one, then turn away paths with an
 * embedded NUL before any C call. Repositories and buffers sit in small handles, so each early
 * return releases them.
 */
#include "infra/git/repo.hpp"

#include <dlfcn.h>
#include <git2.h>

#include <mutex>
#include <string_view>

#include "util/path.hpp"

namespace skiv::git {
namespace {

// libgit2 is loaded on first use rather than linked: it brings some fifteen
// shared libraries (TLS, SSH, Kerberos...) that would otherwise be loaded at
// every start of the executable, tripling the tool server's start-up time,
// while only repository discovery and the default branch need it.
struct Git2 {
    decltype(&::git_libgit2_init) libgit2_init = nullptr;
    decltype(&::git_repository_discover) repository_discover = nullptr;
    decltype(&::git_repository_open) repository_open = nullptr;
    decltype(&::git_repository_workdir) repository_workdir = nullptr;
    decltype(&::git_repository_free) repository_free = nullptr;
    decltype(&::git_reference_lookup) reference_lookup = nullptr;
    decltype(&::git_reference_free) reference_free = nullptr;
    decltype(&::git_buf_dispose) buf_dispose = nullptr;
    // Empty only when every pointer above is set, so it must be checked before any of them is
    // called.
    std::string error;
};

template <class F>
bool bind(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}

// The static is initialised once, even with several threads calling. A failed load is kept too:
// later calls return the same error without trying again.
const Git2& git2() {
    static const Git2 api = [] {
        Git2 g;
        void* lib = nullptr;
        for (const char* name : {SKIV_LIBGIT2_SONAME, "libgit2.so"})
            if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        if (!lib) {
            // dlerror describes the latest failure, here that of the last name tried, and may
            // return null, which must not reach the string.
            const char* why = ::dlerror();
            g.error = std::string("cannot load libgit2: ") + (why ? why : "unknown error");
            return g;
        }
        bool ok = bind(lib, "git_libgit2_init", g.libgit2_init) &&
                  bind(lib, "git_repository_discover", g.repository_discover) &&
                  bind(lib, "git_repository_open", g.repository_open) &&
                  bind(lib, "git_repository_workdir", g.repository_workdir) &&
                  bind(lib, "git_repository_free", g.repository_free) &&
                  bind(lib, "git_reference_lookup", g.reference_lookup) &&
                  bind(lib, "git_reference_free", g.reference_free) &&
                  bind(lib, "git_buf_dispose", g.buf_dispose);
        if (!ok) {
            g.error = "cannot load libgit2: a function is missing";
            return g;
        }
        // libgit2 requires this before any other of its functions.
        g.libgit2_init();
        return g;
    }();
    return api;
}

struct RepoHandle {
    git_repository* repo = nullptr;
    ~RepoHandle() {
        if (repo) git2().repository_free(repo);
    }
};

struct BufHandle {
    git_buf buf = GIT_BUF_INIT;
    ~BufHandle() { git2().buf_dispose(&buf); }
};

// c_str() would end at the NUL, so "/a\0b" would be looked up as "/a".
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool reference_exists(git_repository* repo, const char* name) {
    git_reference* ref = nullptr;
    // Any lookup failure counts as absent, not just a missing reference.
    if (git2().reference_lookup(&ref, repo, name) != 0) return false;
    git2().reference_free(ref);
    return true;
}

}  // namespace

Result<std::filesystem::path> find_repo_root(const std::filesystem::path& path) {
    const Git2& g = git2();
    if (!g.error.empty()) return SkivError::git(g.error);
    const std::string& raw = path.native();
    if (has_nul(raw)) return SkivError::not_a_git_repo();

    BufHandle found;
    if (g.repository_discover(&found.buf, raw.c_str(), 1, nullptr) != 0) return SkivError::not_a_git_repo();
    RepoHandle handle;
    if (g.repository_open(&handle.repo, found.buf.ptr) != 0) return SkivError::not_a_git_repo();

    // The string belongs to the repository, so `handle` must outlive its conversion to a path.
    // Null means there is no work directory.
    const char* workdir = g.repository_workdir(handle.repo);
    if (!workdir) return SkivError::git("Bare repositories are not supported");
    // libgit2 ends the work directory with a separator; callers take its name
    // and parent, which a trailing separator would make empty.
    return paths::without_dots(workdir);
}

Result<std::string> default_branch(const std::filesystem::path& repo_dir) {
    const Git2& g = git2();
    if (!g.error.empty()) return SkivError::git(g.error);
    const std::string& raw = repo_dir.native();
    if (has_nul(raw)) return SkivError::not_a_git_repo();
    RepoHandle handle;
    if (g.repository_open(&handle.repo, raw.c_str()) != 0) return SkivError::not_a_git_repo();
    for (std::string_view ref : {"refs/remotes/origin/main", "refs/remotes/origin/master"}) {
        // Keeps what follows the last slash: in "refs/remotes/origin/master" that is index 19, so
        // the result starts at 20, "master".
        if (reference_exists(handle.repo, std::string(ref).c_str()))
            return std::string(ref.substr(ref.rfind('/') + 1));
    }
    return std::string("main");
}

}  // namespace skiv::git
