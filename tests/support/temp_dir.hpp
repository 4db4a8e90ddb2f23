/*
 * Creates a uniquely named directory with mkdtemp and keeps its canonical path, so comparisons
 * with paths that other programs have resolved do not trip over symbolic links.
 */
#pragma once
// A temporary directory removed with everything in it when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace skiv::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "skiv-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        // mkdtemp replaces the X characters in place, hence the writable string.
        char* p = ::mkdtemp(tmpl.data());
        path_ = std::filesystem::canonical(p ? std::filesystem::path(p) : std::filesystem::path(tmpl));
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace skiv::test
