#pragma once
// The workspace file search: a directory walk that honours ignore files the
// way git does (plus .ignore files), and a smart-case fuzzy matcher that
// ranks paths. No git child process: the rules are read and matched here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::desktop::files {

// One line of an ignore file, parsed.
struct IgnoreRule {
    std::string pattern;  // without "!", the trailing "/" and a leading "/"
    bool negated = false;
    bool dir_only = false;
    // Matched against the path relative to the ignore file's directory;
    // otherwise against the last component only.
    bool anchored = false;
};

// The rules of one ignore file's text, in file order. Comments, blank lines
// and unescaped trailing spaces are dropped.
std::vector<IgnoreRule> parse_ignore(std::string_view text);

// git's wildcard match with "/" as a separator: "*" and "?" stay within a
// component, "**" between slashes spans any number of them, "[...]" classes
// with "!" or "^" and ranges, "\" escapes.
bool glob_match(std::string_view pattern, std::string_view text);

// The ignore files that apply to one directory of the walk, innermost last.
// Built once per directory from its parent's.
class IgnoreStack {
public:
    // The rules for `root` itself: the innermost enclosing repository's
    // info/exclude, the .gitignore files from that repository's top down to
    // `root` (only inside a repository) and the .ignore files of every
    // directory from "/" down to `root`.
    static std::shared_ptr<const IgnoreStack> for_root(const std::filesystem::path& root);

    // The stack for the sub-directory `rel` (relative to the walk's root,
    // "/"-separated) with the ignore files found in it (either may be empty).
    std::shared_ptr<const IgnoreStack> child(std::string rel, std::string_view gitignore_text,
                                             std::string_view ignore_text) const;

    // The stack for the sub-directory `rel` that holds a repository of its
    // own: the .ignore files above stay, the enclosing repository's
    // .gitignore files and exclude file give way to this one's.
    std::shared_ptr<const IgnoreStack> nested_repo(std::string rel, std::string_view exclude_text,
                                                   std::string_view gitignore_text,
                                                   std::string_view ignore_text) const;

    bool in_repo() const { return in_repo_; }

    // Whether `rel` (relative to the walk's root) is ignored; the last rule
    // that matches decides, .ignore files over .gitignore files, deeper files
    // over higher ones, info/exclude last.
    bool ignored(std::string_view rel, bool is_dir) const;

private:
    struct Group {
        // The ignore file's directory relative to the walk's root: "" for the
        // root, "a/b" below it; for files above the root, how many levels up
        // and the path from there down to the root.
        std::string base;
        std::string above;  // e.g. "ws/" when the file sits one level up and the root is "ws"
        std::vector<IgnoreRule> rules;
    };
    // Lowest precedence first.
    std::vector<std::shared_ptr<const Group>> exclude_, git_, plain_;
    bool in_repo_ = false;

    static bool group_match(const Group& g, std::string_view rel, std::string_view name, bool is_dir, bool& ignored);
};

// Smart case, by code point: letter case counts only when the pattern holds
// an upper-case letter, and is otherwise ignored for every letter (simple
// case folding). No match when the pattern's characters do not occur in the
// text in order; otherwise a score, higher for matches at the start, at the
// start of a word ("/", "_", "-", ".", space, lower to upper case) and for
// runs of consecutive characters. Bytes that are not UTF-8 count as U+FFFD.
class FuzzyPattern {
public:
    explicit FuzzyPattern(std::string_view pattern);
    std::optional<std::int64_t> score(std::string_view text) const;

private:
    std::u32string chars_;  // folded unless case_sensitive_
    bool case_sensitive_ = false;
};

// One match of `pattern` against `text`, as FuzzyPattern scores it.
std::optional<std::int64_t> fuzzy_score(std::string_view pattern, std::string_view text);

struct FileEntry {
    std::string relative_path;
    std::string extension;
    std::uint64_t size = 0;
};

inline constexpr int kMaxDepth = 10;
inline constexpr std::size_t kCandidateLimit = 500;  // the walk ends past it
inline constexpr std::size_t kResultLimit = 100;

// The search: regular files (no links, nothing hidden or ignored, at most
// kMaxDepth levels down) whose extension is one of `extensions` (ASCII case
// ignored; all when empty) and that the query matches (all when none or
// empty), ranked by score then path, at most kResultLimit. An unreadable
// directory, the root included, is skipped.
std::vector<FileEntry> search_files(const std::filesystem::path& root, const std::optional<std::string>& query,
                                    const std::vector<std::string>& extensions);

}  // namespace skiv::desktop::files
