#include "util/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace skiv::file_io {
namespace {

// A name no other writer uses at the same time: process, call and time.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return path.parent_path() / name;
}

// A path holding a NUL byte would be cut short by every system call.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// Answers of an open that mean "no such file here" to the readers: gone, or a
// link or non-directory where the walk needs a directory.
bool missing(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR; }

Result<void> require_regular(const struct stat& st, std::string_view shown) {
    if (S_ISDIR(st.st_mode)) return SkivError::io_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return SkivError::io("Not a regular file: \"" + std::string(shown) + "\"");
    return {};
}

SkivError too_large(std::string_view shown, std::uint64_t size) {
    return SkivError::io("File too large: \"" + std::string(shown) + "\" is " + std::to_string(size) +
                         " bytes (limit " + std::to_string(kMaxTextFileBytes) + " bytes)");
}

// The text of an open regular file, refused above the limit.
Result<std::optional<std::string>> read_capped(int fd, std::string_view shown) {
    // Checked again on the descriptor: the path may have been replaced since.
    struct stat st;
    if (::fstat(fd, &st) != 0) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(require_regular(st, shown));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxTextFileBytes) return too_large(shown, size);

    // One byte past the limit tells a file that grew beyond it.
    SKIV_TRY(std::string out, read_all(fd, static_cast<std::size_t>(kMaxTextFileBytes) + 1,
                                       static_cast<std::size_t>(size)));
    if (out.size() > kMaxTextFileBytes) {
        std::uint64_t now = out.size();
        if (::fstat(fd, &st) == 0) now = std::max(now, static_cast<std::uint64_t>(st.st_size));
        return too_large(shown, now);
    }
    if (!text::is_valid_utf8(out)) return SkivError::io("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(out));
}

}  // namespace

int openat_retry(int dir, const char* name, int flags, unsigned mode) {
    int fd;
    do fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
    while (fd < 0 && errno == EINTR);
    return fd;
}

Result<std::size_t> read_to_end(int fd, const ReadRoom& room, std::size_t most) {
    std::size_t done = 0;
    while (done < most) {
        std::span<char> space = room(done);
        if (space.empty()) return SkivError::io_errno(ENOMEM);
        ssize_t n = ::read(fd, space.data(), std::min(space.size(), most - done));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return SkivError::io_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::string> read_all(int fd, std::size_t most, std::size_t expected) {
    constexpr std::size_t kChunk = 65536;
    std::string out;
    auto room = [&](std::size_t done) -> std::span<char> {
        if (done == out.size()) {
            // One byte past the expected size: a file read whole then ends on
            // an empty read instead of growing the buffer; later, doubling.
            std::size_t want = out.empty() && expected > 0 ? expected + 1 : done + std::max(kChunk, done);
            out.resize(std::min(want, most));
        }
        return {out.data() + done, out.size() - done};
    };
    SKIV_TRY(std::size_t n, read_to_end(fd, room, most));
    out.resize(n);
    return out;
}

Result<void> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return SkivError::io_errno(errno);
        }
        if (n == 0) return SkivError::io("failed to write whole buffer");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_and_rename(int dir, const TemporaryFile& temporary, const std::filesystem::path& target,
                              std::string_view content) {
    const char* tmp = temporary.name.c_str();
    UniqueFd fd(openat_retry(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | temporary.open_flags, 0666));
    if (!fd.valid()) return SkivError::io_errno(errno);
    Result<void> replaced = [&]() -> Result<void> {
        if (temporary.mode && ::fchmod(fd.get(), static_cast<mode_t>(*temporary.mode)) != 0)
            return SkivError::io_errno(errno);
        SKIV_TRY_VOID(write_all(fd.get(), content));
        // The rename must never publish a file whose blocks are not on disk yet.
        if (::fsync(fd.get()) != 0) return SkivError::io_errno(errno);
        if (fd.close() != 0) return SkivError::io_errno(errno);
        if (::renameat(dir, tmp, dir, target.c_str()) != 0) return SkivError::io_errno(errno);
        return {};
    }();
    if (!replaced) {
        // Nobody else will ever use this name: leave no partial file behind.
        fd.reset();
        ::unlinkat(dir, tmp, 0);
        return replaced;
    }
    // Make the rename itself durable; failing here leaves a correct file behind.
    std::filesystem::path parent = target.parent_path();
    UniqueFd dir_fd(openat_retry(dir, parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) ::fsync(dir_fd.get());
    return {};
}

bool exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_utf8(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SkivError::io_errno(errno);
    SKIV_TRY(std::string out, read_all(fd.get()));
    if (!text::is_valid_utf8(out)) return SkivError::io("stream did not contain valid UTF-8");
    return out;
}

Result<void> write_whole(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(write_all(fd.get(), content));
    if (fd.close() != 0) return SkivError::io_errno(errno);
    return {};
}

Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (ec) return SkivError::io(ec);
        target = resolved;
    }
    struct stat st;
    bool existed = ::stat(target.c_str(), &st) == 0;

    // 0666 lets the umask decide for a new file, as a plain create would.
    TemporaryFile temporary{.name = temporary_beside(target)};
    if (existed) temporary.mode = st.st_mode & 07777;
    return write_and_rename(AT_FDCWD, temporary, target, content);
}

Result<std::optional<std::string>> read_regular_text(const std::filesystem::path& path, std::string_view shown) {
    if (has_nul(path)) return std::optional<std::string>{};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return SkivError::io_errno(errno);
    }
    // Checked before opening: opening a FIFO or a device may wait or act.
    SKIV_TRY_VOID(require_regular(st, shown));
    UniqueFd fd(openat_retry(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return SkivError::io_errno(errno);
    }
    return read_capped(fd.get(), shown);
}

Result<std::optional<std::string>> read_regular_text_below(const std::filesystem::path& root,
                                                           const std::filesystem::path& relative,
                                                           std::string_view shown) {
    const std::optional<std::string> none;
    if (has_nul(root) || has_nul(relative) || relative.has_root_path()) return none;
    UniqueFd dir(openat_retry(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == ENOENT) return none;
        return SkivError::io_errno(errno);
    }

    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return none;
        parts.push_back(part.native());
    }
    if (parts.empty()) return SkivError::io_errno(EISDIR);

    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(openat_retry(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (missing(errno)) return none;
            return SkivError::io_errno(errno);
        }
        dir = std::move(next);
    }

    const char* name = parts.back().c_str();
    struct stat st;
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (missing(errno)) return none;
        return SkivError::io_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) return none;
    // Checked before opening: opening a FIFO or a device may wait or act.
    SKIV_TRY_VOID(require_regular(st, shown));
    UniqueFd fd(openat_retry(dir.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (missing(errno)) return none;
        return SkivError::io_errno(errno);
    }
    return read_capped(fd.get(), shown);
}

}  // namespace skiv::file_io
