#pragma once
// The workspace's open files (the interface's file tabs), and the paths
// inside the workspace they may name.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/workspace.hpp"
#include "error/result.hpp"

namespace skiv::commands::files {

// The extension as the open-file list records it: the part of the last
// component after its last dot, unless that dot is the component's first
// character; "" when there is none.
std::string extension_of(const std::filesystem::path& path);

// The canonical form of root/relative, or none when it cannot be made
// canonical (it does not exist, a link loops, it holds a NUL byte).
std::optional<std::filesystem::path> canonical_joined(const std::filesystem::path& root, const std::string& relative);

// True when the canonical `file` is the canonical `root` or lies below it,
// compared whole component by component.
bool within(const std::filesystem::path& file, const std::filesystem::path& root);

// Puts an existing path inside the workspace first in the open files (any
// entry spelled the same goes). Refused: a path that does not exist
// (NotFound, "File not found: \"<relative>\""), or that leads outside the
// workspace (InvalidInput, "Path traversal not allowed").
boost::asio::awaitable<Result<OpenFile>> open_file(std::filesystem::path root, std::string relative);

// Drops every open-file entry spelled exactly `relative`; whether there was one.
boost::asio::awaitable<Result<bool>> close_file(std::filesystem::path root, std::string relative);

}  // namespace skiv::commands::files
