// The workspace file search: the walk, its ignore rules and the fuzzy rank.
#include "search/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/unicode_case.hpp"
#include "util/unique_fd.hpp"

namespace skiv::desktop::files {

namespace fs = std::filesystem;

namespace {

// ---- ignore files -------------------------------------------------------

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The text of an ignore file below `dir`, "" when there is none or it cannot
// be read (not a regular file, above the cap); links are not followed.
std::string read_small(int dir, const char* name) {
    // The callers take "" for a missing file and for an unreadable one alike, so a bad ignore file
    // adds no rules and does not stop the search.
    auto fd = file_io::open_regular(dir, name, name, file_io::Links::Refuse);
    if (!fd.ok() || !*fd) return {};
    auto text = file_io::read_capped((*fd)->get(), name, file_io::kMaxSmallFileBytes);
    return text.ok() ? std::move(text).value() : std::string();
}

std::string read_small_path(const fs::path& path) { return read_small(AT_FDCWD, path.c_str()); }

// The git directory of the repository whose work tree holds `dir`, and that
// work tree's top; none outside a repository.
struct Repo {
    fs::path top;
    fs::path git_dir;  // where info/exclude lives (the common directory of a linked worktree)
};

// The git directory of the repository whose top is `dir` (open as `fd`), or
// none when `dir` holds no repository: a ".git" directory with a HEAD, or a
// ".git" file of a linked worktree or submodule ("gitdir: <path>").
std::optional<fs::path> git_dir_at(int fd, const fs::path& dir) {
    struct stat st;
    if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
        // The HEAD test keeps an empty or unrelated directory named ".git" from counting as a
        // repository and cutting off the enclosing one's rules.
        if (::fstatat(fd, ".git/HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        return dir / ".git";
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    std::string text = read_small(fd, ".git");
    std::string_view line = text::trim(text);
    if (!line.starts_with("gitdir:")) return std::nullopt;
    fs::path git_dir(std::string(text::trim(line.substr(7))));
    // A relative path counts from the directory that holds the ".git" file, not from the process's
    // current directory.
    if (git_dir.is_relative()) git_dir = dir / git_dir;
    // info/exclude lives in the common directory of a linked worktree.
    std::string common = text::trimmed(read_small_path(git_dir / "commondir"));
    // For a git directory /r/.git/worktrees/w whose commondir file says "../..", the result is
    // /r/.git/worktrees/w/../.., which is /r/.git. Without that file the git directory stays as it
    // is.
    if (!common.empty()) {
        fs::path c(common);
        git_dir = c.is_relative() ? git_dir / c : c;
    }
    return git_dir;
}

// Climbs by path text from `start` until a directory holds a repository, so the innermost one
// wins. The climb ends where a path is its own parent: "/" for an absolute start, the empty path
// for a relative one.
std::optional<Repo> find_repo(const fs::path& start) {
    for (fs::path dir = start;; dir = dir.parent_path()) {
        // O_PATH suffices for the lookups below it and needs no read permission on the directory,
        // which parents of a workspace may not grant.
        UniqueFd fd(file_io::openat_retry(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.valid())
            if (auto git_dir = git_dir_at(fd.get(), dir)) return Repo{dir, std::move(*git_dir)};
        if (dir == dir.parent_path()) return std::nullopt;
    }
}

// Whether `text` has no wildcard or escape: matched by plain comparison.
bool is_literal(std::string_view p) { return p.find_first_of("*?[\\") == std::string_view::npos; }

// Matches a bracket expression starting after '['; `pos` ends after ']'.
// nullopt when the class is not closed (then '[' is taken literally).
std::optional<bool> match_class(std::string_view p, std::size_t& pos, unsigned char c) {
    std::size_t i = pos;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
        negate = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
    while (i < p.size() && (first || p[i] != ']')) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(p[i]);
        if (lo == '\\' && i + 1 < p.size()) lo = static_cast<unsigned char>(p[++i]);
        ++i;
        unsigned char hi = lo;
        // A "-" right before the closing bracket is a plain member: "[a-]" matches "a" or "-",
        // while "[a-c]" takes the range from a to c.
        if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
            hi = static_cast<unsigned char>(p[i + 1]);
            i += 2;
            if (hi == '\\' && i < p.size()) hi = static_cast<unsigned char>(p[i++]);
        }
        if (lo <= c && c <= hi) matched = true;
    }
    if (i >= p.size()) return std::nullopt;
    pos = i + 1;
    return matched != negate;
}

// Matches the whole of `t` against the whole of `p`, byte by byte. A star tries its possible
// lengths by calling this function on the rest of both strings; other pattern characters consume
// one byte and move on. Apart from "**" as a whole component, no wildcard crosses a "/".
bool wild(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0;
    while (pi < p.size()) {
        char pc = p[pi];
        if (pc == '*') {
            bool double_star = pi + 1 < p.size() && p[pi + 1] == '*';
            if (double_star) {
                std::size_t after = pi + 2;
                while (after < p.size() && p[after] == '*') ++after;
                const bool at_start = pi == 0 || p[pi - 1] == '/';
                if (at_start && (after == p.size() || p[after] == '/')) {
                    if (after == p.size()) return true;  // "x/**": everything below
                    // "**/": zero or more whole components.
                    std::string_view rest = p.substr(after + 1);
                    for (std::size_t i = ti;;) {
                        if (wild(rest, t.substr(i))) return true;
                        std::size_t slash = t.find('/', i);
                        if (slash == std::string_view::npos) return false;
                        i = slash + 1;
                    }
                }
                pi = after - 1;  // otherwise like a single "*"
            }
            std::string_view rest = p.substr(pi + 1);
            if (rest.empty()) return t.find('/', ti) == std::string_view::npos;
            for (std::size_t i = ti; i <= t.size(); ++i) {
                if (wild(rest, t.substr(i))) return true;
                if (i < t.size() && t[i] == '/') return false;
            }
            return false;
        }
        if (ti >= t.size()) return false;
        const unsigned char tc = static_cast<unsigned char>(t[ti]);
        if (pc == '?') {
            if (tc == '/') return false;
        } else if (pc == '[') {
            std::size_t pos = pi + 1;
            auto m = match_class(p, pos, tc);
            if (m) {
                if (!*m || tc == '/') return false;
                pi = pos;
                ++ti;
                continue;
            }
            // A bracket that is not closed stands for itself, so "a[b" matches the text "a[b".
            if (tc != '[') return false;
        } else {
            // The escaped character is compared as it is. A backslash at the pattern's end has
            // nothing to escape and is compared as a backslash.
            if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
            if (static_cast<unsigned char>(pc) != tc) return false;
        }
        ++pi;
        ++ti;
    }
    return ti == t.size();
}

// An anchored rule is tested against the path, any other against the last component alone. That
// component holds no "/", which is why a plain suffix test gives the same answer as the glob for
// "*.ext".
bool rule_matches(const IgnoreRule& r, std::string_view path, std::string_view name) {
    std::string_view subject = r.anchored ? path : name;
    if (is_literal(r.pattern)) return subject == r.pattern;
    // "*.ext" is by far the commonest pattern.
    if (!r.anchored && r.pattern.size() > 1 && r.pattern[0] == '*' && is_literal(std::string_view(r.pattern).substr(1)))
        return subject.ends_with(std::string_view(r.pattern).substr(1));
    return wild(r.pattern, subject);
}

// ---- fuzzy matching -------------------------------------------------------

constexpr std::int64_t kScoreMatch = 16;
constexpr std::int64_t kBonusStart = 10;       // the text's first character
constexpr std::int64_t kBonusSeparator = 9;    // after "/"
constexpr std::int64_t kBonusWord = 8;         // after "_", "-", ".", " "
constexpr std::int64_t kBonusCamel = 7;        // lower case, then upper case
constexpr std::int64_t kBonusConsecutive = 6;  // right after the previous match
// A gap costs 3 for its first skipped character and 1 for each further one: skipping three
// characters costs 5.
constexpr std::int64_t kGapStart = 3;
constexpr std::int64_t kGapExtension = 1;
// Marks a cell that no match reaches. It lies well above the type's lowest value, so subtracting a
// penalty near it cannot overflow.
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min() / 4;

bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
unsigned char ascii_lower(unsigned char c) { return is_ascii_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// Rewards places where a word begins. In "src/fooBar" the "s" earns 10, the "f" 9, the "B" 7 and
// the other letters 0. Needs the text before case folding, or the camel test would find no upper
// case.
std::int64_t position_bonus(const std::u32string& t, std::size_t j) {
    if (j == 0) return kBonusStart;
    const char32_t prev = t[j - 1], cur = t[j];
    if (prev == '/') return kBonusSeparator;
    if (prev == '_' || prev == '-' || prev == '.' || prev == ' ') return kBonusWord;
    if (text::is_lower_case(prev) && text::is_upper_case(cur)) return kBonusCamel;
    return 0;
}

bool ext_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// ---- the walk ---------------------------------------------------------------

struct Candidate {
    std::int64_t score;
    FileEntry entry;
};

// The state of one search. The root, query and extensions are references, so they must outlive the
// walk. `done` is shared by the whole recursion: once set, each open level leaves its loop and
// closes its directory stream.
struct Walk {
    const fs::path& root;
    const std::optional<FuzzyPattern>& query;
    const std::vector<std::string>& extensions;
    std::vector<Candidate> found;
    bool done = false;

    std::string_view extension_of(std::string_view name) const {
        const auto dot = name.rfind('.');
        // A dot in first place starts a name, not an extension; "a.tar.gz" gives "gz", and a name
        // without a dot gives "".
        if (dot == std::string_view::npos || dot == 0) return {};
        return name.substr(dot + 1);
    }

    bool extension_passes(std::string_view ext) const {
        if (extensions.empty()) return true;
        for (const auto& e : extensions)
            if (ext_equal(e, ext)) return true;
        return false;
    }

    void file(int dir, const char* name, std::string rel, std::int64_t score) {
        struct stat st;
        std::uint64_t size = 0;
        // A file that cannot be examined any more is still listed, with size 0.
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) size = static_cast<std::uint64_t>(st.st_size);
        // File names may hold bytes that are not UTF-8, so the entry gets a converted copy; the
        // matching before this call used the raw bytes.
        std::string ext = text::lossy_utf8(extension_of(name));
        found.push_back({score, FileEntry{text::lossy_utf8(rel), std::move(ext), size}});
        // Ends the walk early in a huge tree. Ranking then covers the files met so far, in the
        // order the directories gave them, not the best of the whole tree.
        if (found.size() > kCandidateLimit) done = true;
    }

    // `dir` is open; its entries are at `level`.
    void directory(int dir, const std::string& prefix, const IgnoreStack& ignore, int level) {
        // Takes over `dir`: the stream's closedir closes it at the end, and on failure it is
        // closed here. The caller must not close it again.
        DIR* d = ::fdopendir(dir);
        if (!d) {
            ::close(dir);
            return;
        }
        while (!done) {
            const dirent* e = ::readdir(d);
            if (!e) break;
            const char* name = e->d_name;
            if (name[0] == '.') continue;  // hidden, and "." and ".."
            unsigned char type = e->d_type;
            // Some file systems do not report the type in the directory entry, so it is looked up.
            // Whatever is neither a directory nor a regular file is mapped to DT_LNK, which both
            // branches below skip.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (level >= kMaxDepth) continue;  // its entries would be too deep
                std::string rel = prefix + name;
                // An ignored directory is never opened, so a negated rule for something inside it
                // has no effect.
                if (ignore.ignored(rel, true)) continue;
                // O_NOFOLLOW refuses a link that replaced the directory since it was listed, which
                // could lead out of the root or into a loop.
                int sub = file_io::openat_retry(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                // A ".git" here starts another repository: its own ignore
                // files apply below, the enclosing repository's no longer.
                std::optional<fs::path> git_dir = git_dir_at(sub, root / rel);
                // A .gitignore counts inside a repository alone, while .ignore is read everywhere.
                std::string gitignore = git_dir || ignore.in_repo() ? read_small(sub, ".gitignore") : std::string();
                std::string plain = read_small(sub, ".ignore");
                if (git_dir) {
                    std::string exclude = read_small_path(*git_dir / "info" / "exclude");
                    auto child = ignore.nested_repo(rel, exclude, gitignore, plain);
                    directory(sub, rel + "/", *child, level + 1);
                } else if (gitignore.empty() && plain.empty()) {
                    directory(sub, rel + "/", ignore, level + 1);
                } else {
                    auto child = ignore.child(rel, gitignore, plain);
                    directory(sub, rel + "/", *child, level + 1);
                }
            } else if (type == DT_REG) {
                std::string_view n(name);
                // The tests run from cheap to costly: extension, ignore rules, then the fuzzy
                // score. The size is looked up last, just for files that passed them all.
                if (!extension_passes(extension_of(n))) continue;
                std::string rel = prefix + name;
                if (ignore.ignored(rel, false)) continue;
                std::int64_t score = 0;
                if (query) {
                    auto s = query->score(rel);
                    if (!s) continue;
                    score = *s;
                }
                file(::dirfd(d), name, std::move(rel), score);
            }
        }
        ::closedir(d);
    }
};

}  // namespace

std::vector<IgnoreRule> parse_ignore(std::string_view text) {
    std::vector<IgnoreRule> rules;
    for (std::string_view line : text::lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        // Trailing spaces go unless escaped with a backslash.
        while (!line.empty() && is_space(line.back())) {
            std::size_t n = line.size();
            // The backslash stays in the pattern, where the glob matcher later reads it together
            // with the space as a literal space.
            if (n >= 2 && line[n - 2] == '\\') break;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        IgnoreRule r;
        if (line[0] == '!') {
            r.negated = true;
            line.remove_prefix(1);
        } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
            // Drops the backslash of "\!" or "\#", which lets a pattern begin with a character
            // that would otherwise mean negation or a comment.
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            r.dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        // Judged after the trailing slash is gone and before the leading one is: "build/" matches
        // at any depth, while "/build" and "a/b" are tied to the ignore file's directory.
        r.anchored = line.find('/') != std::string_view::npos;
        if (line[0] == '/') line.remove_prefix(1);
        if (line.empty()) continue;
        r.pattern = std::string(line);
        rules.push_back(std::move(r));
    }
    return rules;
}

// The pattern must cover the whole text: "*.c" matches "a.c" but not "d/a.c".
bool glob_match(std::string_view pattern, std::string_view text) { return wild(pattern, text); }

// Collects the rules that already hold at the search root: those of its own ignore files and of
// the directories above it. The walk therefore reads ignore files for subdirectories only.
std::shared_ptr<const IgnoreStack> IgnoreStack::for_root(const fs::path& root) {
    auto stack = std::make_shared<IgnoreStack>();
    auto repo = find_repo(root);
    stack->in_repo_ = repo.has_value();

    // The path from each directory above the root down to the root.
    auto above_of = [&](const fs::path& dir) {
        std::string rel = root.lexically_relative(dir).generic_string();
        return rel == "." ? std::string() : rel + "/";
    };
    auto group = [&](const fs::path& dir, std::string_view text) {
        auto g = std::make_shared<Group>();
        g->above = above_of(dir);
        g->rules = parse_ignore(text);
        return g;
    };

    if (repo) {
        std::string exclude = read_small_path(repo->git_dir / "info" / "exclude");
        if (!exclude.empty()) stack->exclude_.push_back(group(repo->top, exclude));
    }
    // Top down, so deeper files come later (higher precedence).
    std::vector<fs::path> dirs;
    for (fs::path dir = root;; dir = dir.parent_path()) {
        dirs.push_back(dir);
        if (dir == dir.parent_path()) break;
    }
    std::reverse(dirs.begin(), dirs.end());
    for (const fs::path& dir : dirs) {
        const bool in_repo_part = repo && (dir == repo->top || dir.lexically_relative(repo->top).native()[0] != '.');
        if (in_repo_part) {
            std::string text = read_small_path(dir / ".gitignore");
            if (!text.empty()) stack->git_.push_back(group(dir, text));
        }
        std::string text = read_small_path(dir / ".ignore");
        if (!text.empty()) stack->plain_.push_back(group(dir, text));
    }
    return stack;
}

std::shared_ptr<const IgnoreStack> IgnoreStack::child(std::string rel, std::string_view gitignore_text,
                                                      std::string_view ignore_text) const {
    // Copies the lists of groups but shares the groups themselves, so siblings and the parent keep
    // their own view and no rule is parsed twice.
    auto stack = std::make_shared<IgnoreStack>(*this);
    auto add = [&](auto& groups, std::string_view text) {
        if (text.empty()) return;
        auto g = std::make_shared<Group>();
        g->base = rel;
        g->rules = parse_ignore(text);
        if (!g->rules.empty()) groups.push_back(std::move(g));
    };
    add(stack->git_, gitignore_text);
    add(stack->plain_, ignore_text);
    return stack;
}

// Starts from an empty stack and takes over just the .ignore groups of the enclosing one. Their
// bases stay valid, because paths are still counted from the search root.
std::shared_ptr<const IgnoreStack> IgnoreStack::nested_repo(std::string rel, std::string_view exclude_text,
                                                            std::string_view gitignore_text,
                                                            std::string_view ignore_text) const {
    auto stack = std::make_shared<IgnoreStack>();
    stack->in_repo_ = true;
    stack->plain_ = plain_;
    if (auto rules = parse_ignore(exclude_text); !rules.empty()) {
        auto g = std::make_shared<Group>();
        g->base = rel;
        g->rules = std::move(rules);
        stack->exclude_.push_back(std::move(g));
    }
    return stack->child(std::move(rel), gitignore_text, ignore_text);
}

bool IgnoreStack::group_match(const Group& g, std::string_view rel, std::string_view name, bool is_dir, bool& ignored) {
    // The path as seen from the ignore file's directory.
    std::string_view below = rel;
    // A group with a base is used just below that directory, so `rel` starts with the base and a
    // slash; both are cut off.
    if (!g.base.empty()) below.remove_prefix(g.base.size() + 1);
    std::string with_above;
    bool built = false;
    // Read backwards because the last matching rule of a file decides: with "*.log" then
    // "!keep.log", the file keep.log meets the negated rule first and stays.
    for (auto it = g.rules.rbegin(); it != g.rules.rend(); ++it) {
        const IgnoreRule& r = *it;
        if (r.dir_only && !is_dir) continue;
        std::string_view path = below;
        if (r.anchored && !g.above.empty()) {
            if (!built) {
                // Puts back the part between the ignore file and the root. With `above` "src/",
                // the entry "gen" becomes "src/gen" and meets the rule "/src/gen". Built at most
                // once per call, as most entries need it for several rules or for none.
                with_above = g.above + std::string(below);
                built = true;
            }
            path = with_above;
        }
        if (rule_matches(r, path, name)) {
            ignored = !r.negated;
            return true;
        }
    }
    return false;
}

bool IgnoreStack::ignored(std::string_view rel, bool is_dir) const {
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    bool result = false;
    // The order is the precedence: .ignore files, then .gitignore files, then info/exclude, and
    // within each list the deepest directory first. The first group with a matching rule decides,
    // even when that rule is negated and keeps the entry.
    for (auto* groups : {&plain_, &git_, &exclude_})
        for (auto it = groups->rbegin(); it != groups->rend(); ++it)
            if (group_match(**it, rel, name, is_dir, result)) return result;
    return false;
}

// One upper-case letter makes the whole pattern case sensitive: "readme" finds "README", but
// "Readme" does not. Otherwise the pattern is folded here once, and `score` folds the text to
// match.
FuzzyPattern::FuzzyPattern(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size();) {
        const char32_t c = text::next_code_point(pattern, i);
        if (text::is_upper_case(c)) case_sensitive_ = true;
        chars_.push_back(c);
    }
    if (!case_sensitive_)
        for (char32_t& c : chars_) c = text::fold_case(c);
}

// Finds the best way to place the pattern's characters in order in the text. An empty pattern
// scores 0 for any text; nullopt means that the characters do not all occur in order. Time grows
// with pattern length times text length, but two rows of scores are enough, since a row depends on
// the one before it alone.
std::optional<std::int64_t> FuzzyPattern::score(std::string_view text) const {
    if (chars_.empty()) return 0;
    auto key = [&](char32_t c) { return case_sensitive_ ? c : text::fold_case(c); };

    // Cheap test first: most paths do not hold the pattern at all.
    const std::size_t m = chars_.size();
    {
        // Taking the earliest place for each character finds the pattern whenever it is there in
        // order, so a failure here is final and nothing has been allocated yet.
        std::size_t i = 0;
        for (std::size_t at = 0; at < text.size() && i < m;)
            if (key(text::next_code_point(text, at)) == chars_[i]) ++i;
        if (i < m) return std::nullopt;
    }

    std::u32string t;  // the text's code points, and their keys
    std::u32string keys;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = text::next_code_point(text, at);
        t.push_back(c);
        keys.push_back(key(c));
    }
    const std::size_t n = t.size();
    const std::size_t first = keys.find(chars_[0]);
    // score[j]: the best score with the current pattern character at t[j];
    // run[j]: the bonus of the first character of the run of consecutive
    // matches that ends there, which every later character of the run keeps.
    std::vector<std::int64_t> prev(n, kNone), cur(n, kNone), prev_run(n, 0), cur_run(n, 0);
    for (std::size_t i = 0; i < m; ++i) {
        // The best earlier cell of the previous row for a match at j after a
        // gap, its gap penalty included: over the cells up to j - 2.
        std::int64_t carried = kNone;
        for (std::size_t j = 0; j < n; ++j) {
            std::int64_t s = kNone, run = 0;
            if ((i > 0 || j >= first) && keys[j] == chars_[i]) {
                const std::int64_t own = position_bonus(t, j);
                if (i == 0) {
                    // A late start costs a little, so earlier matches win ties.
                    s = kScoreMatch + own - std::min<std::int64_t>(static_cast<std::int64_t>(j), 20) / 4;
                    run = own;
                } else if (j > 0) {
                    if (prev[j - 1] > kNone) {
                        run = std::max(own, prev_run[j - 1]);
                        // Continuing a run earns the bonus of its start, and at least 6. Pattern
                        // "ab" on "ab": 16 + 10 = 26 for "a", then 26 + 16 + 10 = 52.
                        s = prev[j - 1] + kScoreMatch + std::max(run, kBonusConsecutive);
                    }
                    if (carried > kNone && carried + kScoreMatch + own > s) {
                        // Jumping a gap starts a new run. Pattern "ab" on "a/b": 26 for "a", less
                        // 3 for the gap, plus 16 and 9 for "b" after the slash, gives 48.
                        s = carried + kScoreMatch + own;
                        run = own;
                    }
                }
            }
            if (i > 0) {
                // Updated after the cell at j was scored, so that the direct neighbour at j - 1
                // enters as a gap for j + 1 at the earliest.
                if (carried > kNone) carried -= kGapExtension;
                if (j > 0 && prev[j - 1] > kNone) carried = std::max(carried, prev[j - 1] - kGapStart);
            }
            cur[j] = s;
            cur_run[j] = run;
        }
        std::swap(prev, cur);
        std::swap(prev_run, cur_run);
        std::fill(cur.begin(), cur.end(), kNone);
    }
    std::int64_t best = kNone;
    // The swap left the row of the last pattern character in `prev`; the match may end at any
    // place in it.
    for (auto v : prev) best = std::max(best, v);
    if (best <= kNone) return std::nullopt;
    return best;
}

std::optional<std::int64_t> fuzzy_score(std::string_view pattern, std::string_view text) {
    return FuzzyPattern(pattern).score(text);
}

std::vector<FileEntry> search_files(const fs::path& root, const std::optional<std::string>& query,
                                    const std::vector<std::string>& extensions) {
    std::optional<FuzzyPattern> pattern;
    // A missing and an empty query mean the same: no pattern, score 0 for each file, and so an
    // order by path.
    if (query && !query->empty()) pattern.emplace(*query);
    Walk walk{root, pattern, extensions, {}};
    // Opened without O_NOFOLLOW, so the root itself may be a link, unlike the directories below
    // it.
    int dir = file_io::openat_retry(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return {};
    auto ignore = IgnoreStack::for_root(root);
    walk.directory(dir, "", *ignore, 1);

    std::stable_sort(walk.found.begin(), walk.found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        // Equal scores fall back to the path, so the order does not depend on how the directories
        // were read.
        return a.entry.relative_path < b.entry.relative_path;
    });
    std::vector<FileEntry> out;
    for (std::size_t i = 0; i < walk.found.size() && i < kResultLimit; ++i)
        out.push_back(std::move(walk.found[i].entry));
    return out;
}

}  // namespace skiv::desktop::files
