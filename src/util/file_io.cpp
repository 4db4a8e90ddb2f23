#include "util/file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace skiv::file_io {
namespace {

Result<void> write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SkivError::io_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// A name no other writer uses at the same time: process, call and time.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    return path.parent_path() / name;
}

}  // namespace

bool exists(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_utf8(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SkivError::io_errno(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return SkivError::io_errno(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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

    std::filesystem::path tmp = temporary_beside(target);
    // 0666 lets the umask decide for a new file, as a plain create would.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return SkivError::io_errno(errno);
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return SkivError::io_errno(err);
    };
    if (existed && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(errno);
    if (auto w = write_all(fd.get(), content); !w.ok()) {
        ::unlink(tmp.c_str());
        return w;
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return SkivError::io_errno(err);
    }
    std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.valid()) ::fsync(dir_fd.get());
    return {};
}

}  // namespace skiv::file_io
