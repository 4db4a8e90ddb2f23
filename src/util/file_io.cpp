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

#include "util/path.hpp"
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

SkivError too_large(std::string_view shown, std::uint64_t size, std::uint64_t cap) {
    return SkivError::io("File too large: \"" + std::string(shown) + "\" is " + std::to_string(size) +
                         " bytes (limit " + std::to_string(cap) + " bytes)");
}

// The size of the open file, which must be regular and within the cap.
Result<std::uint64_t> checked_size(int fd, std::string_view shown, std::uint64_t cap) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(require_regular(st, shown));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > cap) return too_large(shown, size, cap);
    return size;
}

// Reading stops one byte past the cap, which tells a file that grew beyond it.
std::size_t read_limit(std::uint64_t cap) {
    return cap >= kNoLimit ? kNoLimit : static_cast<std::size_t>(cap) + 1;
}

// The refusal of a file that held more than its size said.
Result<void> within_cap(int fd, std::string_view shown, std::uint64_t cap, std::size_t read) {
    if (read <= cap) return {};
    std::uint64_t now = read;
    struct stat st;
    if (::fstat(fd, &st) == 0) now = std::max(now, static_cast<std::uint64_t>(st.st_size));
    return too_large(shown, now, cap);
}

Result<std::optional<std::string>> utf8_only(std::string text) {
    if (!text::is_valid_utf8(text)) return SkivError::io("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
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

Result<void> write_whole(const std::filesystem::path& path, std::string_view content) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(write_all(fd.get(), content));
    if (fd.close() != 0) return SkivError::io_errno(errno);
    return {};
}

Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content, Links links) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (links == Links::Follow && std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (ec) return SkivError::io(ec);
        target = resolved;
    }
    struct stat st;
    bool existed = (links == Links::Follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) == 0 &&
                   !S_ISLNK(st.st_mode);

    // 0666 lets the umask decide for a new file, as a plain create would.
    TemporaryFile temporary{.name = temporary_beside(target)};
    if (existed) temporary.mode = st.st_mode & 07777;
    return write_and_rename(AT_FDCWD, temporary, target, content);
}

Result<std::filesystem::path> write_target_inside(const std::filesystem::path& root,
                                                  const std::filesystem::path& path) {
    std::error_code ec;
    // Links at the name itself one by one: weakly_canonical takes a dangling
    // one for the file, and the write would then create its target.
    std::filesystem::path at = path;
    for (int hops = 0; std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)); ++hops) {
        if (hops == 40) return SkivError::io_errno(ELOOP);
        std::filesystem::path to = std::filesystem::read_symlink(at, ec);
        if (ec) return SkivError::io(ec);
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    const std::filesystem::path target = std::filesystem::weakly_canonical(at, ec);
    if (ec) return SkivError::io(ec);
    const std::filesystem::path canonical_root = std::filesystem::canonical(root, ec);
    if (ec) return SkivError::io(ec);
    if (!paths::within(target, canonical_root))
        return SkivError::io("\"" + text::lossy_utf8(path.native()) + "\" leads outside the workspace, to \"" +
                             text::lossy_utf8(target.native()) + "\"");
    return target;
}

Result<std::optional<UniqueFd>> open_regular(int dir, const std::filesystem::path& name, std::string_view shown,
                                             Links links) {
    auto none = [] { return std::optional<UniqueFd>(); };
    if (has_nul(name)) return none();
    const bool follow = links == Links::Follow;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return none();
        return SkivError::io_errno(errno);
    }
    if (S_ISLNK(st.st_mode)) return none();
    // Checked before opening: opening a device may act, and without
    // O_NONBLOCK opening a FIFO waits for a writer.
    SKIV_TRY_VOID(require_regular(st, shown));
    UniqueFd fd(openat_retry(dir, name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) {
        // Gone, or swapped for a link, since the check.
        if (errno == ENOENT || (!follow && errno == ELOOP)) return none();
        return SkivError::io_errno(errno);
    }
    // Checked again on what was opened: the name may have been replaced since.
    if (::fstat(fd.get(), &st) != 0) return SkivError::io_errno(errno);
    SKIV_TRY_VOID(require_regular(st, shown));
    return std::optional<UniqueFd>(std::move(fd));
}

Result<std::size_t> read_capped(int fd, std::string_view shown, std::uint64_t cap, const ReadRoom& room) {
    SKIV_TRY_VOID(checked_size(fd, shown, cap));
    SKIV_TRY(std::size_t n, read_to_end(fd, room, read_limit(cap)));
    SKIV_TRY_VOID(within_cap(fd, shown, cap, n));
    return n;
}

Result<std::string> read_capped(int fd, std::string_view shown, std::uint64_t cap) {
    SKIV_TRY(std::uint64_t size, checked_size(fd, shown, cap));
    SKIV_TRY(std::string out, read_all(fd, read_limit(cap), static_cast<std::size_t>(size)));
    SKIV_TRY_VOID(within_cap(fd, shown, cap, out.size()));
    return out;
}

Result<std::optional<std::string>> read_regular(const std::filesystem::path& path, std::string_view shown,
                                                std::uint64_t cap, Links links) {
    SKIV_TRY(std::optional<UniqueFd> fd, open_regular(AT_FDCWD, path, shown, links));
    if (!fd) return std::optional<std::string>{};
    SKIV_TRY(std::string bytes, read_capped(fd->get(), shown, cap));
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_regular_text(const std::filesystem::path& path, std::string_view shown,
                                                     std::uint64_t cap, Links links) {
    SKIV_TRY(std::optional<std::string> bytes, read_regular(path, shown, cap, links));
    if (!bytes) return bytes;
    return utf8_only(std::move(*bytes));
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

    auto fd = open_regular(dir.get(), parts.back(), shown, Links::Refuse);
    if (!fd.ok()) {
        const auto& os = fd.error().os_error();
        if (os && missing(os->value())) return none;
        return std::move(fd).error();
    }
    if (!*fd) return none;
    SKIV_TRY(std::string bytes, read_capped((*fd)->get(), shown, kMaxTextFileBytes));
    return utf8_only(std::move(bytes));
}

}  // namespace skiv::file_io
