#pragma once
// The few blocking file operations the core needs, with OS error texts.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace skiv::file_io {

// True when the path's metadata can be read (symbolic links followed).
bool exists(const std::filesystem::path& path);

// The whole file as text; fails with SkivError::io on an OS error or when
// the content is not valid UTF-8.
Result<std::string> read_utf8(const std::filesystem::path& path);

// Replace the file's content with `content` (created when missing, never
// through a temporary file); SkivError::io on failure.
Result<void> write_whole(const std::filesystem::path& path, std::string_view content);

// Replace the file's content through a temporary file in the same directory
// that is then renamed over it, so a reader sees either the old content or
// the new one whole. An existing file keeps its permission bits; a new one
// gets 0666 less the umask. A symbolic link is followed and its target
// replaced. SkivError::io on failure, leaving the old file as it was.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace skiv::file_io
