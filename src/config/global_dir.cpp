/*
 * Builds the path only; it neither creates nor tests the directory.
 */
#include "config/global_dir.hpp"

#include "util/user_dirs.hpp"

namespace skiv {

std::filesystem::path global_config_dir() {
    return user::home_dir().value_or(std::filesystem::path("~")) / ".config" / "skiv";
}

}  // namespace skiv
