// The workspace file search: ignore rules, the walk and the fuzzy matcher.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "search/file_search.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace skiv::desktop::files {
namespace {

namespace fs = std::filesystem;

// Builds real directory trees, with real git repositories where a case needs them, and compares
// what search_files lists with the expected relative paths. The parts beneath it are checked on
// their own as well: glob_match, parse_ignore and fuzzy_score. put writes one file with its parent
// directories and replaces an existing one, which tests use to change ignore rules. The last test
// takes its expected list from git itself.
void put(const fs::path& root, const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root / rel).parent_path());
    test::write_text(root / rel, text);
}

// Keeps the order of the search, so comparing the vectors checks the ranking as well as the
// selection.
std::vector<std::string> paths(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.relative_path);
    return out;
}

TEST(GlobMatch, FollowsGitsWildcards) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"*.log", "a.log", true},     {"*.log", "dir/a.log", false},  // "*" stays within a component
        {"a?c", "abc", true},         {"a?c", "a/c", false},
        {"[a-c]x", "bx", true},       {"[!a-c]x", "bx", false},
        {"[^a-c]x", "dx", true},      {"**/gen", "gen", true},
        {"**/gen", "a/b/gen", true},  {"src/**", "src/a/b.rs", true},
        {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/x/y/c", false}, {"\\*lit", "*lit", true},
        {"\\*lit", "xlit", false},    {"foo", "foo", true},
        {"fo*o", "foXXo", true},      {"[unclosed", "[unclosed", true},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(ParseIgnore, ReadsNegationDirectoriesAnchorsAndEscapes) {
    auto rules =
        parse_ignore("# comment\n\n!keep.log\nbuild/\n/top.txt\ndoc/*.md\n\\#hash\n\\!bang\ntrail   \nsp\\ \r\n");
    // Ten lines give eight rules: the comment and the blank line leave none, so the indexes below
    // start at "!keep.log".
    ASSERT_EQ(rules.size(), 8u);
    EXPECT_TRUE(rules[0].negated);
    EXPECT_EQ(rules[0].pattern, "keep.log");
    EXPECT_TRUE(rules[1].dir_only);
    // The final slash sets dir_only and is cut from the pattern, but does not tie the rule to its
    // directory.
    EXPECT_FALSE(rules[1].anchored);
    EXPECT_EQ(rules[1].pattern, "build");
    EXPECT_TRUE(rules[2].anchored);
    EXPECT_EQ(rules[2].pattern, "top.txt");
    // A slash in the middle anchors the rule just as a leading one does.
    EXPECT_TRUE(rules[3].anchored);
    EXPECT_EQ(rules[4].pattern, "#hash");
    EXPECT_EQ(rules[5].pattern, "!bang");
    // The escape makes the exclamation mark part of the name, so this rule ignores "!bang" instead
    // of re-including "bang".
    EXPECT_FALSE(rules[5].negated);
    EXPECT_EQ(rules[6].pattern, "trail");
    // The carriage return goes, and the backslash stays in the pattern for glob_match to resolve.
    EXPECT_EQ(rules[7].pattern, "sp\\ ");  // an escaped space stays
    EXPECT_TRUE(glob_match(rules[7].pattern, "sp "));
}

// A fresh tree for each test, in which nearly every entry stands for one rule of the walk. Tests
// add to it or overwrite parts of it, so a new file here may also change the lists they expect.
class FileWalk : public ::testing::Test {
protected:
    FileWalk() {
        test::isolate_git();
        // canonical fails on a path that does not exist, so "ws" is appended after the call and
        // created next.
        root_ = fs::canonical(dir_.path()) / "ws";
        fs::create_directories(root_);
        test::git_ok(root_, {"init", "-q"});
        // The later "!keep.log" takes keep.log back out of "*.log", and the leading slash limits
        // the last rule to the top, so sub/anchored.txt is still listed.
        put(root_, ".gitignore", "build/\n*.log\n!keep.log\n/anchored.txt\n");
        put(root_, "anchored.txt");
        put(root_, "sub/anchored.txt");
        put(root_, "build/out.txt");
        put(root_, "src/build");  // a file: "build/" names directories only
        put(root_, "a.log");
        put(root_, "keep.log");
        // These rules hold below src: x.tmp is dropped, important.tmp is taken back, and gen is
        // left out with all it holds.
        put(root_, "src/.gitignore", "*.tmp\n!important.tmp\ngen/\n");
        put(root_, "src/main.rs", "fn main() {}\n");
        put(root_, "src/gen/g.rs");
        put(root_, "src/x.tmp");
        put(root_, "src/important.tmp");
        // An .ignore file works like a .gitignore but does not depend on a repository, which a
        // later test relies on.
        put(root_, "docs/.ignore", "draft.md\n");
        put(root_, "docs/draft.md");
        put(root_, "docs/final.md");
        // Hides secret.txt without any ignore file in the tree naming it.
        put(root_, ".git/info/exclude", "secret.txt\n");
        put(root_, "secret.txt");
        // A hidden file and a file in a hidden directory; no ignore rule names either, yet both
        // must stay out of the results.
        put(root_, ".env");
        put(root_, ".github/wf.yml");
        put(root_, "README.md", "hello");
        put(root_, "Makefile");
        put(root_, "a.tar.gz");
        put(root_, "trailing.");
        // Neither link may appear: src/main.rs is listed once, under its own path, and nothing is
        // listed below linkdir.
        fs::create_symlink("src/main.rs", root_ / "link.rs");
        fs::create_directory_symlink("src", root_ / "linkdir");
        std::string deep;
        for (int i = 1; i <= 10; ++i) deep += "d" + std::to_string(i) + "/";
        put(root_, deep + "too_deep.txt");                            // level 11
        // Cutting the four characters of "d10/" leaves nine directories, so the file is the tenth
        // level, the last one listed.
        put(root_, deep.substr(0, deep.size() - 4) + "deepest.txt");  // level 10
        ::mkfifo((root_ / "pipe").c_str(), 0600);
    }

    // Without a query every file found is a result, and an empty extension list filters nothing.
    std::vector<std::string> search(std::optional<std::string> query = std::nullopt,
                                    std::vector<std::string> extensions = {}) {
        return paths(search_files(root_, query, extensions));
    }

    test::TempDir dir_{"skiv-walk"};
    fs::path root_;
};

TEST_F(FileWalk, HonoursIgnoreFilesHiddenEntriesLinksAndDepth) {
    // Without a query the order is by path in bytes, so upper-case names come before lower-case
    // ones.
    const std::vector<std::string> expected = {
        "Makefile",      "README.md",        "a.tar.gz",  "d1/d2/d3/d4/d5/d6/d7/d8/d9/deepest.txt",
        "docs/final.md", "keep.log",         "src/build", "src/important.tmp",
        "src/main.rs",   "sub/anchored.txt", "trailing.",
    };
    EXPECT_EQ(search(), expected);
}

TEST_F(FileWalk, ReportsExtensionsAndSizes) {
    auto found = search_files(root_, std::nullopt, {});
    std::map<std::string, std::pair<std::string, std::uint64_t>> by_path;
    // The extension is what follows the last dot: "gz" for a.tar.gz, and empty both for a name
    // without a dot and for one that ends in it. Sizes are in bytes, 5 for "hello".
    for (const auto& e : found) by_path[e.relative_path] = {e.extension, e.size};
    EXPECT_EQ(by_path["a.tar.gz"].first, "gz");
    EXPECT_EQ(by_path["Makefile"].first, "");
    EXPECT_EQ(by_path["trailing."].first, "");
    EXPECT_EQ(by_path["README.md"], (std::pair<std::string, std::uint64_t>{"md", 5}));
    EXPECT_EQ(by_path["src/main.rs"].second, 13u);
}

TEST_F(FileWalk, FiltersByExtension) {
    struct Case {
        std::vector<std::string> extensions;
        std::vector<std::string> expected;
    };
    // Extensions are compared without regard to case and are given without the dot, so ".md" finds
    // nothing. A list holding one empty string is not an empty list: it selects the files that
    // have no extension.
    const Case cases[] = {
        {{"MD"}, {"README.md", "docs/final.md"}},
        {{".md"}, {}},
        {{"rs", "gz"}, {"a.tar.gz", "src/main.rs"}},
        {{""}, {"Makefile", "src/build", "trailing."}},
    };
    for (const Case& c : cases) EXPECT_EQ(search(std::nullopt, c.extensions), c.expected) << c.extensions.size();
}

TEST_F(FileWalk, OutsideARepositoryOnlyIgnoreFilesApply) {
    // Without .git the .gitignore files lose their effect, so a.log and build/out.txt appear,
    // while docs/.ignore goes on hiding draft.md.
    fs::remove_all(root_ / ".git");
    auto found = search();
    EXPECT_NE(std::find(found.begin(), found.end(), "a.log"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "build/out.txt"), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), "docs/draft.md"), found.end());
}

TEST_F(FileWalk, IgnoreFilesAboveTheRootApply) {
    // The workspace is a sub-directory of the repository: the top's
    // .gitignore and an anchored rule for the sub-directory still apply.
    put(root_, "nested/.keep");
    // Replaces the fixture's rules at the top of the repository, one level above the directory
    // searched.
    put(root_, ".gitignore", "*.log\n/nested/only_here.txt\n");
    put(root_, "nested/a.log");
    put(root_, "nested/only_here.txt");
    put(root_, "nested/fine.txt");
    put(root_.parent_path(), ".ignore", "fine.txt\n");  // above the repository too
    // Each file is hidden by a different rule: a.log by "*.log", only_here.txt by the anchored
    // path, and fine.txt by the .ignore above the repository.
    EXPECT_EQ(paths(search_files(root_ / "nested", std::nullopt, {})), std::vector<std::string>{});
    // With that file gone fine.txt returns, which shows that nothing else was hiding it.
    fs::remove(root_.parent_path() / ".ignore");
    EXPECT_EQ(paths(search_files(root_ / "nested", std::nullopt, {})), std::vector<std::string>{"fine.txt"});
}

// A workspace folder that holds repositories of its own: each repository's
// ignore files and exclude file apply inside it and nowhere else, whether the
// folder itself is a repository or not; .ignore files apply throughout.
TEST(FileWalkNested, EachRepositoryIgnoresWithinItselfOnly) {
    test::isolate_git();
    struct Case {
        const char* name;
        bool root_is_repo;
        std::vector<std::string> expected;
    };
    // With a plain root its .gitignore counts for nothing, so a.log and sibling/secret.log are
    // listed. With a repository root they go, but nested/other.log and nested/top_anchored.txt
    // stay, because the outer rules end where the nested repository begins.
    const Case cases[] = {
        {"plain root",
         false,
         {"a.log", "nested/other.log", "nested/src/main.c", "nested/top_anchored.txt", "plain.txt", "sibling/excluded.txt",
          "sibling/secret.log", "skipped/file.txt", "wt/kept.c"}},
        {"repository root",
         true,
         {"nested/other.log", "nested/src/main.c", "nested/top_anchored.txt", "wt/kept.c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("skiv-walk");
        const fs::path root = fs::canonical(dir.path()) / "ws";
        fs::create_directories(root);
        if (c.root_is_repo) {
            test::git_ok(root, {"init", "-q"});
            // Written in this case alone, because put would create a .git directory in the root
            // that is meant to have none.
            put(root, ".git/info/exclude", "*.txt\n");
        }
        put(root, ".gitignore", "*.log\n/nested/top_anchored.txt\nskipped/\n");
        put(root, ".ignore", "draft.md\n");
        for (const char* f : {"a.log", "plain.txt", "sibling/secret.log", "sibling/excluded.txt", "skipped/file.txt"})
            put(root, f);
        // The directory is a repository, yet whether to enter it is decided by the rules around
        // it: "skipped/" removes it when the root is a repository and has no effect otherwise.
        test::git_ok(root / "skipped", {"init", "-q"});

        const fs::path nested = root / "nested";
        fs::create_directories(nested);
        test::git_ok(nested, {"init", "-q"});
        put(nested, ".gitignore", "secret.log\nbuild/\n");
        put(nested, ".git/info/exclude", "excluded.txt\n");
        for (const char* f : {"secret.log", "other.log", "top_anchored.txt", "build/out.o", "src/main.c",
                              "excluded.txt", "draft.md", "deeper/x.c"})
            put(nested, f);
        // Holds below deeper and not beside it: deeper/x.c is hidden and src/main.c stays.
        put(nested, "deeper/.gitignore", "*.c\n");
        // A linked worktree of it: a ".git" file, the exclude file shared.
        test::git_ok(nested, {"add", ".gitignore"});
        // The new worktree checks out this commit, which brings it a copy of .gitignore; without a
        // commit there would be nothing to check out.
        test::git_ok(nested, {"commit", "-q", "-m", "ignore"});
        test::git_ok(nested, {"worktree", "add", "-q", "--detach", (root / "wt").string()});
        // secret.log and build are hidden by the checked-out .gitignore, and excluded.txt by the
        // exclude file of the main repository, which leaves kept.c.
        for (const char* f : {"secret.log", "excluded.txt", "kept.c", "build/y.o"}) put(root / "wt", f);

        EXPECT_EQ(paths(search_files(root, std::nullopt, {})), c.expected);
    }
}

// The search from inside a repository that lies within another: only the
// inner repository's ignore files and exclude file count.
TEST(FileWalkNested, ARootInsideAnInnerRepositoryIgnoresTheOuterOne) {
    test::isolate_git();
    test::TempDir dir("skiv-walk");
    const fs::path outer = fs::canonical(dir.path());
    test::git_ok(outer, {"init", "-q"});
    put(outer, ".gitignore", "*.log\n");
    put(outer, ".git/info/exclude", "*.txt\n");
    const fs::path inner = outer / "inner";
    fs::create_directories(inner);
    test::git_ok(inner, {"init", "-q"});
    put(inner, ".gitignore", "*.o\n");
    for (const char* f : {"sub/a.log", "sub/b.txt", "sub/c.o"}) put(inner, f);
    // The search begins below the inner repository's top, so it must look upwards to find "*.o"
    // there, and stop before the outer rules that would hide a.log and b.txt.
    EXPECT_EQ(paths(search_files(inner / "sub", std::nullopt, {})), (std::vector<std::string>{"a.log", "b.txt"}));
}

// A root that does not exist gives an empty list, not an exception.
TEST_F(FileWalk, AMissingRootListsNothing) { EXPECT_TRUE(search_files(root_ / "gone", std::nullopt, {}).empty()); }

// Two limits apply in turn: the walk stops after 501 files, and the 100 best of those are
// returned. A file later in the listing is missed even if its path would sort first.
TEST(FileWalkLimits, RanksOnlyTheFirst501FilesOfTheWalk) {
    test::TempDir dir("skiv-walk");
    const fs::path root = fs::canonical(dir.path());
    for (int i = 0; i < 2000; ++i) put(root, "f" + std::to_string(i) + ".txt");
    auto found = search_files(root, std::nullopt, {});
    ASSERT_EQ(found.size(), 100u);
    // The 100 smallest paths of the first 501 in listing order.
    std::vector<std::string> listed;
    // The directory does not change in between, so this listing has the order the walk saw. It
    // must be cut to 501 before sorting; sorting first would choose among all 2000 names.
    for (const auto& e : fs::directory_iterator(root)) listed.push_back(e.path().filename().string());
    listed.resize(501);
    std::sort(listed.begin(), listed.end());
    listed.resize(100);
    EXPECT_EQ(paths(found), listed);
}

TEST(FuzzyScore, MatchesSubsequencesWithSmartCase) {
    EXPECT_FALSE(fuzzy_score("xyz", "src/main.rs"));
    // The pattern needs an "m" after the "n", and "main" ends with its "n".
    EXPECT_FALSE(fuzzy_score("nm", "main"));           // order counts
    EXPECT_TRUE(fuzzy_score("main", "src/Main.rs"));   // all lower case: case ignored
    EXPECT_FALSE(fuzzy_score("Main", "src/main.rs"));  // an upper-case letter: case counts
    EXPECT_TRUE(fuzzy_score("Main", "src/Main.rs"));
    // An empty optional never equals 0, so this also checks that the empty pattern matches.
    EXPECT_EQ(fuzzy_score("", "anything"), 0);
}

// Characters, not bytes; the case of every letter, not ASCII only.
TEST(FuzzyScore, MatchesCodePointsAndFoldsTheCaseOfAllLetters) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // In the first case "é" is the bytes C3 A9, while the text holds C3 83 C2 A9: a search by
    // bytes would find both in order. In the last, the pattern's three bytes are the encoding of
    // U+FFFD, which the lone FF in the text is read as.
    const Case cases[] = {
        {"é", "xÃ©.txt", false},   // the bytes of "é" occur in order, the character does not
        {"é", "café.txt", true},
        {"école", "École.txt", true},  // no upper case in the pattern: case ignored
        {"École", "école.txt", false}, // an upper-case letter: case counts
        {"École", "École.txt", true},
        {"файл", "ФАЙЛ.md", true},
        {"σ", "ΟΔΟΣ", true},
        {"ς", "ΟΔΟΣ", true},  // final sigma is lower case and folds like σ
        {"ü", "u.txt", false},  // no accents dropped
        {"😀", "😁😀", true},
        {"😀", "😁x😂", false},  // shares its first bytes with both
        {"x\xEF\xBF\xBD", "x\xFF", true},  // a byte that is not UTF-8 is U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(fuzzy_score(c.pattern, c.text).has_value(), c.match) << c.pattern << " in " << c.text;
}

TEST_F(FileWalk, FindsNonAsciiNamesByCharacter) {
    for (const char* f : {"École.txt", "xÃ©.txt", "é.md", "Straße/Übersicht.md"}) put(root_, f);
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    };
    // The upper-case "É" must not find é.md. "ßü" matches across the separator, with ß from the
    // directory name and Ü from the file name.
    const Case cases[] = {
        {"école", {"École.txt"}},
        {"É", {"École.txt"}},
        {"übersicht", {"Straße/Übersicht.md"}},
        {"ßü", {"Straße/Übersicht.md"}},
    };
    for (const Case& c : cases) EXPECT_EQ(search(c.query), c.expected) << c.query;
    auto found = search("é");
    // Compared as a set, since the order of the two depends on their scores. The name with "Ã©"
    // must not be among them.
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), (std::set<std::string>{"École.txt", "é.md"}));
}

TEST(FuzzyScore, PrefersStartsWordsCamelCaseAndRuns) {
    struct Case {
        const char* pattern;
        const char* better;
        const char* worse;
    };
    // Most pairs have texts of equal length, so the difference in score comes from where the
    // letters stand: in "src/foo/bar" and "src/fooxbar" only the character before "b" differs.
    const Case cases[] = {
        {"m", "main.rs", "xmain.rs"},          // start of the text
        {"fb", "foo_bar", "fooxbar"},          // start of a word
        {"fb", "src/foo/bar", "src/fooxbar"},  // after a separator
        {"fb", "fooBar", "foobar"},            // lower to upper case
        {"b", "résuméBar", "résumébar"},       // non-ASCII lower to upper case
        {"abc", "xxabcxx", "xaxbxcx"},         // consecutive over scattered
        {"main", "src/main.rs", "m/a/i/n.rs"},
    };
    for (const Case& c : cases) {
        auto better = fuzzy_score(c.pattern, c.better), worse = fuzzy_score(c.pattern, c.worse);
        // Both texts must match before their scores are read, since reading an empty optional is
        // undefined.
        ASSERT_TRUE(better && worse) << c.pattern;
        EXPECT_GT(*better, *worse) << c.pattern << ": " << c.better << " over " << c.worse;
    }
}

TEST_F(FileWalk, RanksByScoreThenPath) {
    put(root_, "lib/m_a_i_n.txt");
    put(root_, "x/remains.txt");
    auto found = search("main");
    ASSERT_GE(found.size(), 3u);
    // lib/m_a_i_n.txt also matches and comes earlier by path, so src/main.rs can be first only
    // through its score.
    EXPECT_EQ(found[0], "src/main.rs");
    EXPECT_TRUE(search("zzzz").empty());
}

// The same files as git lists for a tree of nested ignore files (hidden
// paths aside, which the search never shows).
TEST(FileWalkDifferential, AgreesWithGitLsFiles) {
    test::isolate_git();
    test::TempDir dir("skiv-walk");
    const fs::path root = fs::canonical(dir.path());
    test::git_ok(root, {"init", "-q"});
    // The rules overlap on purpose, and the files in the two directories below can reverse them:
    // a/b/m.o is ignored here by "*.o" and taken back by "!*.o" in a/b.
    put(root, ".gitignore", "*.o\nout/\n!keep.o\n/root_only\n**/cache/**\nlogs/*.log\n");
    put(root, "a/.gitignore", "*.tmp\n!special.tmp\nb/deep/\n/local.txt\n");
    put(root, "a/b/.gitignore", "!*.o\nz*\n!zz\n");
    put(root, ".git/info/exclude", "excluded*\n");
    // Thirty files, well under the 100 results a search returns, so the limit cannot cause a
    // difference.
    const char* files[] = {"main.c",      "main.o",      "keep.o",      "root_only",      "x/root_only",
                           "out/bin",     "x/out/bin",   "logs/a.log",  "logs/sub/b.log", "logs/c.txt",
                           "cache/q",     "x/cache/y/z", "a/f.tmp",     "a/special.tmp",  "a/b/f.tmp",
                           "a/b/deep/x",  "a/deep/y",    "a/local.txt", "a/b/local.txt",  "a/b/m.o",
                           "a/b/zeta",    "a/b/zz",      "a/c/n.o",     "excluded.txt",   "a/excluded2",
                           "a/b/c/d/e.c", "a/b/c/d/e.o", "a/b/c/zed",   "docs/readme",    "tracked_ignored.o"};
    for (const char* f : files) put(root, f);
    // Two files become tracked, so git reports them through --cached and the remaining ones
    // through --others.
    test::git_ok(root, {"add", "main.c", "docs/readme"});

    std::set<std::string> from_git;
    const std::string listing = test::git_ok(root, {"ls-files", "--others", "--cached", "--exclude-standard"});
    for (auto line : text::lines(listing)) {
        std::string p(line);
        if (p.empty()) continue;
        // A dot at the start of any component makes the path hidden. Git does list the .gitignore
        // files themselves, so they have to be taken out here.
        bool hidden = p[0] == '.' || p.find("/.") != std::string::npos;
        if (!hidden) from_git.insert(p);
    }
    auto ours = paths(search_files(root, std::nullopt, {}));
    // Sets, because git and the search need not list in the same order.
    EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()), from_git);
    // Two empty lists would agree as well; this makes sure that there was something to compare.
    EXPECT_GT(from_git.size(), 10u);
}

}  // namespace
}  // namespace skiv::desktop::files
