#pragma once
// Agent templates: Markdown files with a TOML front matter between the first
// two "+++", one file per template in the template directories, plus five
// built-in ones.

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace skiv {

struct AgentTemplate {
    // The file name without ".md", or the built-in's name; never from the front matter.
    std::string name;
    std::string description;
    // The trimmed body.
    std::string system_prompt;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
    std::optional<std::string> permission_mode;
    // True exactly when the front matter's `mode` is "interactive".
    bool interactive = false;

    // Failures are SkivError::template_error with the template's name.
    static Result<AgentTemplate> parse(std::string_view name, std::string_view text);

    // The first directory holding <name>.md decides, good or bad; else the
    // built-in of that name; else "Template '{}' not found". A name that could
    // leave the directory (empty, ".", "..", with '/' or NUL) is never looked
    // up as a file.
    static Result<AgentTemplate> load(std::string_view name, std::span<const std::filesystem::path> dirs);

    // Every good template of the directories (the first of a name wins), then
    // the built-ins they did not override. Unreadable directories and bad
    // files are skipped. Never fails.
    static std::vector<AgentTemplate> load_all(std::span<const std::filesystem::path> dirs);

    bool operator==(const AgentTemplate&) const = default;
};

// Adds the good templates of one directory whose names are not taken yet,
// in listing order, and takes their names.
void load_from_dir(const std::filesystem::path& dir, std::vector<AgentTemplate>& templates,
                   std::set<std::string>& taken);

}  // namespace skiv
