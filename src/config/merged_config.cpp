#include "config/merged_config.hpp"

#include "util/file_io.hpp"
#include "util/path.hpp"

namespace skiv {

std::vector<std::filesystem::path> MergedConfig::template_dirs(const std::filesystem::path& root) const {
    std::vector<std::filesystem::path> candidates;
    candidates.push_back(root / ".skiv" / "templates");
    // Taken as written: a relative path is relative to the current directory.
    if (workspace.template_dir) candidates.push_back(*workspace.template_dir);
    candidates.push_back(global_dir / "templates");
    for (const auto& dir : global.template_dirs) candidates.push_back(dir);

    std::vector<std::filesystem::path> out;
    for (auto& dir : candidates)
        if (file_io::exists(dir)) out.push_back(std::move(dir));
    return out;
}

std::filesystem::path MergedConfig::worktree_base_dir(const std::filesystem::path& root) const {
    if (workspace.worktree_base_dir) return *workspace.worktree_base_dir;
    // Neither trailing separators nor "." make a component: the parent of
    // /work/app/ and of /work/app/. is /work.
    const std::filesystem::path trimmed = paths::without_dots(root);
    if (trimmed.empty() || trimmed == trimmed.root_path()) return trimmed;
    return trimmed.parent_path();
}

}  // namespace skiv
