/*
 * Resolves the home and data directories by trying the environment first and falling back step by
 * step, data_dir through home_dir and home_dir through the user database.
 */
#include "util/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace skiv::user {
namespace {

// The user's entry, as the field we read.
struct Entry {
    std::string dir;
};

std::optional<Entry> database_entry() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            // ERANGE means the entry's strings did not fit, so the lookup is retried with twice
            // the space. From 16384 bytes that goes on up to 1 MiB, where a further ERANGE counts
            // as a failure.
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        // pw_dir points into buf, so it is copied into a string before buf goes away.
        return Entry{found->pw_dir ? found->pw_dir : ""};
    }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    auto entry = database_entry();
    if (!entry || entry->dir.empty()) return std::nullopt;
    return std::filesystem::path(entry->dir);
}

std::optional<std::filesystem::path> data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        std::filesystem::path p(xdg);
        if (p.is_absolute()) return p;
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace skiv::user
