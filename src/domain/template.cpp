/*
 * Turns Markdown text with a TOML front matter into AgentTemplate records, taken from template
 * directories and from the built-in list. Both ways in end at AgentTemplate::parse, which cuts the
 * text at the delimiters and lets read_frontmatter check the fields. load looks for one name and
 * reports what went wrong, while load_all collects what parses and skips the rest. load_all passes
 * one set of taken names through the directories and then the built-ins, so earlier sources win.
 */
#include "domain/template.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <variant>

#include <toml++/toml.h>

#include "domain/builtin_templates.hpp"
#include "util/file_io.hpp"
#include "util/toml_text.hpp"
#include "util/text.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDelimiter = "+++";

// A name is only ever a file name inside a template directory.
bool usable_as_file_name(std::string_view name) {
    // A slash would make the name a path, and a NUL would cut the path short once it reaches a
    // system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The template name of a directory entry: the part before the last dot when
// what follows it is exactly "md". A name that only starts with the dot
// (".md") has no extension.
std::optional<std::string> template_name(const std::string& file_name) {
    // Examples: "review.md" gives "review", "a.b.md" gives "a.b", and "review.MD" gives nothing
    // because the comparison is case-sensitive.
    if (file_name == "..") return std::nullopt;
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    if (std::string_view(file_name).substr(dot + 1) != "md") return std::nullopt;
    std::string stem = file_name.substr(0, dot);
    // Names that are not valid UTF-8 are passed over, so load_from_dir does not list such files.
    if (!text::is_valid_utf8(stem)) return std::nullopt;
    return stem;
}

// A template file's text, nullopt when it is not there.
Result<std::optional<std::string>> read_template(const fs::path& file) {
    return file_io::read_regular_text(file, text::lossy_utf8(file.native()), file_io::kMaxSmallFileBytes);
}

// ---- front matter ----

using toml_text::wrong_type;

// The checked fields before they move into an AgentTemplate. Only description is required; mode is
// kept just long enough for parse to derive interactive.
struct Frontmatter {
    std::string description;
    std::optional<std::string> mode;
    std::optional<std::string> permission_mode;
    std::vector<std::string> allowed_tools;
    std::vector<std::string> disallowed_tools;
};

// Reads the front matter; on failure returns the reader's text.
std::variant<Frontmatter, std::string> read_frontmatter(std::string_view text) {
    toml::table root;
    try {
        // Only the keys asked for below are looked up, so other keys in the front matter are
        // ignored without an error.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        std::string msg(e.description());
        const auto& src = e.source();
        // The position is added only when the parser knows it. Lines count from the start of the
        // trimmed front matter, not of the template file.
        if (src.begin)
            msg += " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
        return msg;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }

    Frontmatter fm;
    // Returns the error text, so nullopt means success. An absent key is also a success and leaves
    // out untouched; the caller decides whether that is allowed.
    auto text_field = [&](std::string_view key, std::optional<std::string>& out) -> std::optional<std::string> {
        const toml::node* n = root.get(key);
        if (!n) return std::nullopt;
        if (!n->is_string()) return wrong_type(*n, key, "a string");
        out = n->as_string()->get();
        return std::nullopt;
    };
    // Same convention as text_field. An absent key leaves the list empty, and a single item that
    // is not a string rejects the whole front matter.
    auto list_field = [&](std::string_view key, std::vector<std::string>& out) -> std::optional<std::string> {
        const toml::node* n = root.get(key);
        if (!n) return std::nullopt;
        if (!n->is_array()) return wrong_type(*n, key, "a sequence");
        for (const toml::node& item : *n->as_array()) {
            if (!item.is_string()) return wrong_type(item, key, "a string");
            out.push_back(item.as_string()->get());
        }
        return std::nullopt;
    };

    // Read into an optional first, since the plain string in Frontmatter could not tell an absent
    // key from an empty one. description = "" is accepted.
    std::optional<std::string> description;
    if (auto err = text_field("description", description)) return *err;
    if (!description) return std::string("missing field `description`");
    fm.description = std::move(*description);
    if (auto err = text_field("mode", fm.mode)) return *err;
    if (auto err = text_field("permission_mode", fm.permission_mode)) return *err;
    if (auto err = list_field("allowed_tools", fm.allowed_tools)) return *err;
    if (auto err = list_field("disallowed_tools", fm.disallowed_tools)) return *err;
    return fm;
}

}  // namespace

Result<AgentTemplate> AgentTemplate::parse(std::string_view name, std::string_view text) {
    // The delimiters are found anywhere in the text, not only at the start of a line, and whatever
    // precedes the first is dropped. Further ones after the second belong to the body.
    auto first = text.find(kDelimiter);
    auto second = first == std::string_view::npos ? first : text.find(kDelimiter, first + kDelimiter.size());
    if (second == std::string_view::npos)
        return SkivError::template_error("Template '" + std::string(name) + "' missing +++ frontmatter delimiters");

    // For "+++\ndescription = \"x\"\n+++\nBody", first is 0 and second is 22, so the front matter
    // is the 19 characters from 3 and the body starts at 25, both before trimming.
    auto front = text::trim(text.substr(first + kDelimiter.size(), second - first - kDelimiter.size()));
    auto body = text::trim(text.substr(second + kDelimiter.size()));

    auto read = read_frontmatter(front);
    if (auto* err = std::get_if<std::string>(&read))
        return SkivError::template_error("Template '" + std::string(name) + "' frontmatter error: " + *err);
    auto& fm = std::get<Frontmatter>(read);

    AgentTemplate t;
    t.name = std::string(name);
    t.description = std::move(fm.description);
    t.system_prompt = std::string(body);
    t.allowed_tools = std::move(fm.allowed_tools);
    t.disallowed_tools = std::move(fm.disallowed_tools);
    t.permission_mode = std::move(fm.permission_mode);
    // An absent mode compares unequal and gives false, as does any other spelling, such as
    // "Interactive".
    t.interactive = fm.mode == "interactive";
    return t;
}

Result<AgentTemplate> AgentTemplate::load(std::string_view name, std::span<const fs::path> dirs) {
    // An unusable name skips the directories but is still compared with the built-ins.
    if (usable_as_file_name(name)) {
        std::string file_name = std::string(name) + ".md";
        for (const auto& dir : dirs) {
            fs::path candidate = dir / file_name;
            if (!file_io::exists(candidate)) continue;
            // The first existing file decides, even when it is broken.
            auto text = read_template(candidate);
            // A file that exists but cannot be read ends the search with an error, so it is not
            // silently replaced by a later directory or a built-in.
            if (!text) return SkivError::template_error("Failed to read template: " + text.error().message());
            if (!*text) continue;  // gone since the test
            return parse(name, **text);
        }
    }
    for (const auto& builtin : builtin_templates())
        if (builtin.name == name) return parse(builtin.name, builtin.text);
    return SkivError::template_error("Template '" + std::string(name) + "' not found");
}

// A bad file does not take its name. With a broken review.md in the first directory and a good one
// in the second, this lists the second, while load("review") fails on the first.
std::vector<AgentTemplate> AgentTemplate::load_all(std::span<const fs::path> dirs) {
    std::vector<AgentTemplate> templates;
    std::set<std::string> taken;
    for (const auto& dir : dirs) load_from_dir(dir, templates, taken);
    for (const auto& builtin : builtin_templates()) {
        // A directory template of the same name overrides the built-in.
        if (taken.contains(std::string(builtin.name))) continue;
        auto t = parse(builtin.name, builtin.text);
        if (!t) continue;
        taken.insert(std::string(builtin.name));
        templates.push_back(std::move(*t));
    }
    return templates;
}

void load_from_dir(const fs::path& dir, std::vector<AgentTemplate>& templates, std::set<std::string>& taken) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A directory that is missing or cannot be opened adds nothing and is no error.
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // Templates gathered before a listing error stay in the result.
        if (ec) return;
        auto name = template_name(it->path().filename().native());
        if (!name || taken.contains(*name)) continue;
        auto text = read_template(it->path());
        if (!text || !*text) continue;
        auto t = AgentTemplate::parse(*name, **text);
        if (!t) continue;
        // Taken only after a successful parse, so that a later source can still supply the name.
        taken.insert(*name);
        templates.push_back(std::move(*t));
    }
}

}  // namespace skiv
