/*
 * Renders a settings record to TOML and puts it in place of the old file. Both functions finish
 * rendering before they replace anything, so a record that cannot be rendered leaves the old file
 * as it was.
 */
#include "config/save_config.hpp"

#include <system_error>

#include "util/file_io.hpp"
#include "config/global_dir.hpp"
#include "config/toml_write.hpp"

namespace skiv {

Result<void> save_global_config(const GlobalConfig& config) {
    auto dir = global_config_dir();
    std::error_code ec;
    // A directory that already exists is no error; ec is set only on failure.
    std::filesystem::create_directories(dir, ec);
    if (ec) return SkivError::io(ec);
    auto text = global_config_to_toml(config);
    if (!text) return SkivError::config("Failed to serialize global config: " + text.error().message());
    return file_io::replace_atomically(dir / "config.toml", *text);
}

Result<void> save_workspace_config(const std::filesystem::path& workspace_root, const WorkspaceConfig& config) {
    auto text = workspace_config_to_toml(config);
    if (!text) return SkivError::config("Failed to serialize workspace config: " + text.error().message());
    // Through a link only to a file inside the workspace: a cloned repository
    // can carry one to a file elsewhere.
    const std::filesystem::path file = workspace_root / ".skiv" / "config.toml";
    auto target = file_io::write_target_inside(workspace_root, file);
    if (!target) return SkivError::io("Not saved: " + target.error().message());
    // The target has already been settled above, so a link there is refused.
    return file_io::replace_atomically(*target, *text, file_io::Links::Refuse);
}

}  // namespace skiv
