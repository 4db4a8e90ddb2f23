#pragma once
// The workspace's files: search, read, and the open file tabs kept in the
// state file.

#include <memory>

#include "commands/table.hpp"

namespace skiv::desktop::commands {

// [FileEntry], at most 100, ranked.
Reply list_workspace_files(std::shared_ptr<Holders> holders, Args args);
// FileContent of a regular file inside the workspace, at most 10 MiB of UTF-8.
Reply read_file_content(std::shared_ptr<Holders> holders, Args args);
// Most recently opened first, one entry per path; null.
Reply open_file_tab(std::shared_ptr<Holders> holders, Args args);
Reply close_file_tab(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
