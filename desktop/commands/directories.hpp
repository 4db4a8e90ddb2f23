#pragma once
// Bodies of the directory commands that serve the interface's directory
// picker, and the listing they share.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands/table.hpp"

namespace skiv::desktop {

// One sub-directory as the picker shows it.
struct DirectoryEntry {
    std::string path;  // canonical, else the listed path; invalid UTF-8 replaced
    std::string name;  // the entry's own name (a link's, not its target's)
    bool has_skiv = false;  // <path>/.skiv is a directory: already a workspace
    bool has_git = false;   // <path>/.git exists, directory or file (a worktree)
};

// The non-hidden sub-directories of `dir` (links to directories included),
// appended in listing order. With `seen`, a directory whose canonical path
// is already in it is skipped, and new ones are added. The error of opening
// `dir`, if any; a failure to read further entries ends the listing quietly.
std::error_code list_subdirectories(const std::filesystem::path& dir, std::vector<DirectoryEntry>& out,
                         std::set<std::string>* seen = nullptr);

// Workspaces first, then repositories, then the rest; each group by name in
// byte order; stable.
void sort_entries(std::vector<DirectoryEntry>& entries);

// The list as JSON, keys in the record's order.
std::string entries_json(const std::vector<DirectoryEntry>& entries);

namespace commands {

// -> [DirectoryEntry...] of the home directory and of its projects, code,
// repos, src, dev, work and Developer, each directory once.
Reply scan_workspace_directories(std::shared_ptr<Holders> holders, Args args);
// path -> [DirectoryEntry...] of that directory.
Reply browse_directory(std::shared_ptr<Holders> holders, Args args);
// -> the home directory's path.
Reply get_home_dir(std::shared_ptr<Holders> holders, Args args);
// path (absolute) -> null; makes the directory with its missing parents.
Reply create_directory(std::shared_ptr<Holders> holders, Args args);

}  // namespace commands
}  // namespace skiv::desktop
