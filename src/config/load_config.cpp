/*
 * Fills one MergedConfig from the global settings file and, when a root is given, the workspace's.
 * Each file goes from text through the TOML reader into its record, and the first failure ends the
 * load with no partial result.
 */
#include "config/load_config.hpp"

#include "util/file_io.hpp"
#include "config/global_dir.hpp"
#include "config/toml_read.hpp"
#include "util/text.hpp"

namespace skiv {
namespace {

// A settings file's text; nullopt when there is none (also when it went
// away after the existence test). `which` names it in the errors.
Result<std::optional<std::string>> read_settings(const std::filesystem::path& file, std::string_view which) {
    if (!file_io::exists(file)) return std::optional<std::string>{};
    auto text = file_io::read_regular_text(file, text::lossy_utf8(file.native()), file_io::kMaxSmallFileBytes);
    if (!text) return SkivError::config("Failed to read " + std::string(which) + " config: " + text.error().message());
    return text;
}

}  // namespace

Result<MergedConfig> load_config(const std::optional<std::filesystem::path>& workspace_root) {
    MergedConfig merged;
    // Set before any file is read, so the global templates can be found even without a
    // config.toml.
    merged.global_dir = global_config_dir();

    SKIV_TRY(auto global_text, read_settings(merged.global_dir / "config.toml", "global"));
    if (global_text) {
        auto global = global_config_from_toml(*global_text);
        if (!global) return SkivError::config("Failed to parse global config: " + global.error().message());
        // Replaces the whole record. Without a file, the defaults that merged was built with stay.
        merged.global = std::move(*global);
    }

    // The workspace record is then left with its fields absent.
    if (!workspace_root) return merged;

    SKIV_TRY(auto workspace_text, read_settings(*workspace_root / ".skiv" / "config.toml", "workspace"));
    if (workspace_text) {
        auto workspace = workspace_config_from_toml(*workspace_text);
        if (!workspace)
            return SkivError::config("Failed to parse workspace config: " + workspace.error().message());
        merged.workspace = std::move(*workspace);
    }
    return merged;
}

}  // namespace skiv
