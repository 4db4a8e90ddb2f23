#include "config/load_config.hpp"

#include "util/file_io.hpp"
#include "config/global_dir.hpp"
#include "config/toml_read.hpp"

namespace skiv {

Result<MergedConfig> load_config(const std::optional<std::filesystem::path>& workspace_root) {
    MergedConfig merged;
    merged.global_dir = global_config_dir();

    auto global_file = merged.global_dir / "config.toml";
    if (file_io::exists(global_file)) {
        auto text = file_io::read_utf8(global_file);
        if (!text) return SkivError::config("Failed to read global config: " + text.error().message());
        auto global = global_config_from_toml(*text);
        if (!global) return SkivError::config("Failed to parse global config: " + global.error().message());
        merged.global = std::move(*global);
    }

    if (!workspace_root) return merged;

    auto workspace_file = *workspace_root / ".skiv" / "config.toml";
    if (file_io::exists(workspace_file)) {
        auto text = file_io::read_utf8(workspace_file);
        if (!text) return SkivError::config("Failed to read workspace config: " + text.error().message());
        auto workspace = workspace_config_from_toml(*text);
        if (!workspace)
            return SkivError::config("Failed to parse workspace config: " + workspace.error().message());
        merged.workspace = std::move(*workspace);
    }
    return merged;
}

}  // namespace skiv
