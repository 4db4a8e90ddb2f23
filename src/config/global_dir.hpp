#pragma once
// Where the global settings and templates live: .config/skiv under the home directory.

#include <filesystem>

namespace skiv {

// The home directory from HOME, else the password database, else the
// literal relative path "~", joined with .config and skiv. Never fails.
std::filesystem::path global_config_dir();

}  // namespace skiv
