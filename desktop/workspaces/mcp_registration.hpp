#pragma once
// The tool server's entry in a workspace's .mcp.json, so that agents started
// there can reach this executable with --mcp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace skiv::desktop {

// The path of the running executable (invalid UTF-8 replaced), or "skiv-app"
// when the system cannot say.
std::string current_executable_text();

// The file's new text given its current text (nullopt: there is no file):
// the entry "skiv" under "mcpServers" set to {"args": ["--mcp"], "command":
// command}, everything else kept, keys sorted at every level, two-space
// indent, no final line feed. A top level or "mcpServers" of another type is
// only reformatted. nullopt when the current text is not JSON: that file is
// left alone rather than lose what it holds.
std::optional<std::string> merged_mcp_json(const std::optional<std::string_view>& current, std::string_view command);

// Merges the entry into root/.mcp.json and writes it back atomically,
// keeping the file's permission bits. A link is followed only to a file
// inside the workspace. Never fails from the caller's view; a file that is
// not a regular UTF-8 JSON file of at most a few MiB, or a link leading out
// of the workspace, is left untouched with a warning.
void ensure_mcp_json(const std::filesystem::path& root);

}  // namespace skiv::desktop
