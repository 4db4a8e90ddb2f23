#pragma once
// The user's directories, from the environment and the user database.

#include <filesystem>
#include <optional>

namespace skiv::user {

// HOME when set and not empty, else the home directory of the user's entry
// in the user database; nullopt when neither gives one.
std::optional<std::filesystem::path> home_dir();

// XDG_DATA_HOME when it is an absolute path, else .local/share under the
// home directory; nullopt without a home directory.
std::optional<std::filesystem::path> data_dir();

}  // namespace skiv::user
