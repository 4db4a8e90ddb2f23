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
#include "util/unique_fd.hpp"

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

// Replace the file's content with `content` (created when missing, never
// through a temporary file); SkivError::io on failure.
Result<void> write_whole(const std::filesystem::path& path, std::string_view content);

// Whether a symbolic link at the file's own name is followed.
enum class Links { Follow, Refuse };

// Replace the file's content through a temporary file in the same directory
// that is then renamed over it, so a reader sees either the old content or
// the new one whole. An existing file keeps its permission bits; a new one
// gets 0666 less the umask. A symbolic link is followed and its target
// replaced, or with Links::Refuse replaced itself by the new file.
// SkivError::io on failure, leaving the old file as it was.
Result<void> replace_atomically(const std::filesystem::path& path, std::string_view content,
                                Links links = Links::Follow);
// Where writing `path` lands once every link on the way is followed, when
// that lies inside the directory `root`; SkivError::Io "\"<path>\" leads
// outside the workspace, to \"<target>\"" when a link leads elsewhere (or the
// error that kept it from being resolved). Written there with Links::Refuse,
// a link swapped in since is replaced, never followed.
Result<std::filesystem::path> write_target_inside(const std::filesystem::path& root,
                                                  const std::filesystem::path& path);

// Caps of the readers below. A file above its cap is refused whole: a reply
// or a setting cut short would be wrong, and one read without limit can take
// all the memory there is (a link to /dev/zero never ends).
// The largest file read_regular_text hands back by default (read_file, an
// agent's output); a reply holding more helps no client and would cost the
// server a multiple of it in memory.
inline constexpr std::uint64_t kMaxTextFileBytes = 10 * 1024 * 1024;
// Settings, templates, .mcp.json, the desktop's own files, env files, ignore
// files: a few KiB when written by hand.
inline constexpr std::uint64_t kMaxSmallFileBytes = 4 * 1024 * 1024;

// How every file the program reads is opened: never waiting (a FIFO or a
// device cannot hold up the open), close-on-exec, never as a controlling
// terminal, and only when it is a regular file, checked before opening (so a
// device is never opened at all) and again on the descriptor (the path may
// have been replaced meanwhile). `name` is relative to the directory `dir`
// (a descriptor, or AT_FDCWD). nullopt when the file does not exist, or with
// Links::Refuse when it is a symbolic link; a path holding a NUL byte names
// nothing. A directory is the OS's "Is a directory" error, any other file
// that is not regular SkivError::Io "Not a regular file: \"<shown>\"".
Result<std::optional<UniqueFd>> open_regular(int dir, const std::filesystem::path& name, std::string_view shown,
                                             Links links = Links::Follow);

// Reads an open regular file whole into the space `room` hands out. A file
// of more than `cap` bytes is SkivError::Io "File too large: \"<shown>\" is
// <size> bytes (limit <cap> bytes)", told by its size before anything is
// read; no more than `cap` and one byte is ever read, even from a file that
// grows meanwhile or reports no size. The number of bytes read.
Result<std::size_t> read_capped(int fd, std::string_view shown, std::uint64_t cap, const ReadRoom& room);
// The same into a string sized by the file.
Result<std::string> read_capped(int fd, std::string_view shown, std::uint64_t cap);

// open_regular and read_capped into a string: the file's bytes as they are,
// or nullopt when it does not exist.
Result<std::optional<std::string>> read_regular(const std::filesystem::path& path, std::string_view shown,
                                                std::uint64_t cap, Links links = Links::Follow);

// As read_regular, and the bytes must be valid UTF-8 (SkivError::Io "stream
// did not contain valid UTF-8" otherwise).
Result<std::optional<std::string>> read_regular_text(const std::filesystem::path& path, std::string_view shown,
                                                     std::uint64_t cap = kMaxTextFileBytes,
                                                     Links links = Links::Follow);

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
