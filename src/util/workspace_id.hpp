#pragma once
// Workspace ids: a short text derived from a workspace's canonical root, the
// same for the same directory across runs and builds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace skiv {

// SipHash-1-3 with both key halves zero.
std::uint64_t siphash13(std::string_view message);

// The hashed message of a canonical path: its components ("" and "." left
// out) concatenated without separators, then a length word of eight bytes,
// least significant first.
std::string workspace_id_message(std::string_view canonical_path);

// Lower-case hex, zero-padded to at least 12 digits.
std::string format_workspace_id(std::uint64_t hash);

// The id of a canonical root given as its text. The text is used as it is:
// canonicalizing is the caller's part.
std::string workspace_id(std::string_view canonical_path);

// The workspace's name for its canonical root: the final component (bytes
// that are not UTF-8 replaced), "unknown" for the root directory.
std::string workspace_name(const std::filesystem::path& canonical_root);

}  // namespace skiv
