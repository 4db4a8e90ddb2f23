#include "infra/git/env_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "infra/git/git_command.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace skiv::git {
namespace fs = std::filesystem;

namespace {

// Creates `dest` afresh (never through a link, never over an existing file)
// with the source's permission bits and content.
Result<void> copy_new_file(const fs::path& source, const fs::path& dest) {
    const std::string shown = text::lossy_utf8(source.native());
    SKIV_TRY(std::optional<UniqueFd> in, file_io::open_regular(AT_FDCWD, source, shown));
    if (!in) return SkivError::io_errno(ENOENT);
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return SkivError::io_errno(errno);
    const mode_t mode = st.st_mode & 0777;

    // Env files are small: read whole (refused above the cap before the copy
    // exists), then written whole.
    SKIV_TRY(std::string bytes, file_io::read_capped(in->get(), shown, file_io::kMaxSmallFileBytes));

    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    if (!out.valid()) return SkivError::io_errno(errno);
    Result<void> done = file_io::write_all(out.get(), bytes);
    // The umask must not narrow or widen what the source allows.
    if (done && ::fchmod(out.get(), mode) != 0) done = SkivError::io_errno(errno);
    if (!done) ::unlink(dest.c_str());
    return done;
}

}  // namespace

bool is_env_file_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        ".env",      ".env.local",      ".env.development", ".env.development.local", ".env.test",
        ".env.test.local", ".env.production", ".env.production.local", ".dev.vars",
    };
    for (auto n : kNames)
        if (name == n) return true;
    return name.substr(0, 5) == ".env.";
}

boost::asio::awaitable<Result<std::vector<std::string>>> copy_env_files(fs::path source_dir, fs::path worktree_dir) {
    std::error_code ec;
    fs::directory_iterator it(source_dir, ec);
    if (ec) co_return SkivError::io(ec);

    std::vector<std::string> copied;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path source = it->path();
        std::error_code kind_ec;
        if (!fs::is_regular_file(source, kind_ec)) continue;
        if (!source.has_filename()) continue;
        std::string name = text::lossy_utf8(source.filename().native());
        if (!is_env_file_name(name)) continue;

        const fs::path dest = worktree_dir / source.filename();
        // Whatever is there already stays, a dangling link included.
        std::error_code exists_ec;
        if (fs::symlink_status(dest, exists_ec).type() != fs::file_type::not_found) continue;

        if (auto done = copy_new_file(source, dest); !done) {
            log::warn(kLogTarget, "failed to copy env file", {{"file", name}, {"error", done.error().text()}});
            continue;
        }
        log::info(kLogTarget, "copied env file to worktree", {{"file", name}});
        copied.push_back(std::move(name));
    }
    co_return copied;
}

}  // namespace skiv::git
