#pragma once
// The few blocking file operations the core needs, with OS error texts.

#include <cstdint>
#include <filesystem>
#include <optional>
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
// The largest file read_regular_text hands back; a reply holding more helps
// no client and would cost the server a multiple of it in memory.
inline constexpr std::uint64_t kMaxTextFileBytes = 10 * 1024 * 1024;

// The whole content of a regular file as UTF-8 text, symbolic links followed;
// nullopt when the path does not exist. Never opens anything that could block
// (a FIFO, a device): a non-regular file is SkivError::Io naming `shown`, a
// directory the OS's "Is a directory" error. A file above kMaxTextFileBytes
// is SkivError::Io naming `shown`, its size and the limit; no more than the
// limit and one byte is ever read, even from a file that grows meanwhile.
Result<std::optional<std::string>> read_regular_text(const std::filesystem::path& path, std::string_view shown);

// As read_regular_text, for `relative` below the directory `root`, and
// following no symbolic link below `root`: every component is opened from its
// parent's descriptor, so a component swapped for a link after the caller
// checked the path cannot lead outside. A component that is missing, is a
// link or is not a directory where one is needed answers nullopt like a
// missing file, as does a ".." component. An empty `relative` or "." is
// `root` itself (the "Is a directory" error).
Result<std::optional<std::string>> read_regular_text_below(const std::filesystem::path& root,
                                                           const std::filesystem::path& relative,
                                                           std::string_view shown);

}  // namespace skiv::file_io
