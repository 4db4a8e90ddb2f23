#pragma once
// The few blocking file operations the core needs, with OS error texts.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace skiv::file_io {

// openat(2), tried again while a signal interrupts it; the descriptor or -1
// with errno set.
int openat_retry(int dir, const char* name, int flags, unsigned mode = 0);

// Where read_to_end puts the next bytes, given how many it has read so far.
// An empty span means no more room can be had (out of memory).
using ReadRoom = std::function<std::span<char>(std::size_t read_so_far)>;

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The one loop that reads a descriptor to its end: reads into the space that
// `room` hands out until end of file or `most` bytes, retrying interrupted
// reads (and EAGAIN). The number of bytes read; SkivError::io on an error,
// ENOMEM's when `room` has none.
Result<std::size_t> read_to_end(int fd, const ReadRoom& room, std::size_t most = kNoLimit);

// read_to_end into a string; `expected` sizes its first buffer (a file's size).
Result<std::string> read_all(int fd, std::size_t most = kNoLimit, std::size_t expected = 0);

// The one loop that writes all of `data`, retrying interrupted writes. A
// write that takes nothing is SkivError::io "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view data);

// How write_and_rename makes its temporary file.
struct TemporaryFile {
    // The temporary file's name, used by no other writer: the file is created
    // afresh (O_EXCL), so nothing left at that name is ever written through.
    std::filesystem::path name;
    // Added to the open flags (O_NOFOLLOW).
    int open_flags = 0;
    // Permission bits given to the file before anything is written; without
    // them it has 0666 less the umask.
    std::optional<unsigned> mode{};
};

// Writes `content` to a new temporary file, flushes it to disk and renames it
// over `target`, then flushes the directory holding `target` (best effort: the
// new file is in place either way). Names are relative to the directory `dir`
// (a descriptor, or AT_FDCWD). On failure the temporary file is removed and
// `target` is left as it was. A reader sees the old content or the new whole.
Result<void> write_and_rename(int dir, const TemporaryFile& temporary, const std::filesystem::path& target,
                              std::string_view content);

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
