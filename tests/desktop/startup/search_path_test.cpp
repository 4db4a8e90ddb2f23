// The search-path repair, with stand-in login shells: scripts that answer
// as a shell's profile would.

#include "startup/search_path.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "support/child_process.hpp"
#include "support/poll.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the search-path repair by running it against small shell scripts and comparing the whole
// resulting string, so order and duplicates count as much as content. The fixture writes a script
// into a temporary folder and fills a SearchPathEnv pointing at it; the repair starts that script
// and reads its answer from between two marker lines. A new, usable answer comes first, followed
// by current entries it lacks. Otherwise the expected value is the current PATH, then the missing
// system entries, then the home entries built here. The later tests call the marker parser, the
// first-entry step and the shell query directly.
std::string home_entries(const std::string& home) {
    return home + "/.cargo/bin:" + home + "/Library/pnpm:" + home + "/.local/bin:" + home +
           "/.nvm/versions/node/default/bin";
}
// The order is part of the expectation: these follow the current PATH and precede the home
// entries. A case whose PATH already holds one of them must spell out the rest by hand.
const std::string kSystemEntries = "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin";

// GoogleTest builds a new fixture object per test, so two tests can both name their script "login"
// without clashing.
class SearchPath : public ::testing::Test {
protected:
    // A stand-in shell: checks it was asked as "-l -c COMMAND", then runs
    // `body` with the command in $3.
    fs::path shell(const std::string& name, const std::string& body) {
        fs::path p = dir_.path() / name;
        // The temporary stream is destroyed at the end of this statement, so the script is flushed
        // and closed before it is made executable and run. Exit code 64 turns a wrong call into a
        // failing shell, and a test expecting the script's PATH then sees the fallback instead.
        std::ofstream(p) << "#!/bin/sh\n"
                            "[ \"$1\" = -l ] && [ \"$2\" = -c ] && [ $# -eq 3 ] || exit 64\n"
                         << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // A nullopt path stands for an unset PATH, which the cases below tell apart from an empty
    // string.
    SearchPathEnv env_with(const fs::path& shell, std::optional<std::string> path) {
        SearchPathEnv env;
        env.path = std::move(path);
        env.home = "/home/dev";
        env.shell = shell;
        env.limit = 2s;
        return env;
    }

    test::TempDir dir_{"skiv-shells"};
};

TEST_F(SearchPath, TheShellsNewValueIsTaken) {
    // PATH is exported before the exec so that the inner shell running the command inherits it.
    // The quotes around $3 keep the command one argument.
    fs::path sh = shell("login", "PATH=/usr/bin:/bin; export PATH\nexec /bin/sh -c \"$3\"");
    EXPECT_EQ(repaired_search_path(env_with(sh, "/usr/bin")), "/usr/bin:/bin");
}

// The PATH the window was started with may hold the agent program's folder
// that no profile names: the shell's answer never drops an entry of it.
TEST_F(SearchPath, EntriesOfTheCurrentPathTheAnswerLacksAreKept) {
    fs::path sh = shell("login", "PATH=/usr/bin:/bin; export PATH\nexec /bin/sh -c \"$3\"");
    // In the second case the answer already has /usr/bin, so /b and /a are appended in the order
    // they first appear and the second /b is dropped, giving /usr/bin:/bin:/b:/a.
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::string expected;
    } cases[] = {
        {"a folder before the answer's", "/home/dev/agents:/usr/bin", "/usr/bin:/bin:/home/dev/agents"},
        {"several, in their order", "/b:/usr/bin:/a:/b", "/usr/bin:/bin:/b:/a"},
        {"all in the answer already", "/bin:/usr/bin", "/usr/bin:/bin"},
        {"an empty entry names no folder", "/x::/usr/bin", "/usr/bin:/bin:/x"},
        {"no PATH", std::nullopt, "/usr/bin:/bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(repaired_search_path(env_with(sh, c.path)), c.expected) << c.name;
}

TEST_F(SearchPath, BannersAndProfileOutputNeverBecomePath) {
    // The printf leaves its text without a line end right before the command runs, so the begin
    // marker stands on a line of its own only if the command breaks the line first. The command is
    // not run with exec here, which lets the script print once more after the end marker.
    fs::path sh = shell("chatty",
                        "echo 'Last login: Mon on ttys001'\n"
                        "echo '/usr/bin:/evil'\n"
                        "echo 'profile noise' >&2\n"
                        "printf 'no line end before the markers'\n"
                        "PATH=/usr/bin:/bin:/opt/tools; export PATH\n"
                        "/bin/sh -c \"$3\"\n"
                        "echo 'logout message'");
    EXPECT_EQ(repaired_search_path(env_with(sh, "/usr/bin")), "/usr/bin:/bin:/opt/tools");
}

TEST_F(SearchPath, FallbackCases) {
    struct Case {
        const char* name;
        std::string body;  // of the stand-in shell; empty: no shell at all
        std::optional<std::string> path;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::string h = home_entries("/home/dev");
    // With /usr/local/bin:/usr/bin as the current PATH, only the two homebrew folders are added
    // from the system entries, because /usr/local/bin keeps its place in front. An unset HOME acts
    // as an empty prefix, giving entries such as /.cargo/bin. An empty PATH keeps its empty entry,
    // hence the leading colon, whereas an unset one adds none.
    const Case cases[] = {
        {"the unchanged value", "PATH=/usr/bin:/bin; export PATH; exec /bin/sh -c \"$3\"", "/usr/bin:/bin",
         "/home/dev",
         "/usr/bin:/bin:" + kSystemEntries + ":" + h},
        {"entries already there keep their places", "exit 1", "/usr/local/bin:/usr/bin", "/home/dev",
         "/usr/local/bin:/usr/bin:/opt/homebrew/bin:/opt/homebrew/sbin:" + h},
        {"no HOME", "exit 1", "/usr/bin", std::nullopt,
         "/usr/bin:" + kSystemEntries + ":" + home_entries("")},
        {"no PATH and a failing shell", "exit 1", std::nullopt, "/home/dev", kSystemEntries + ":" + h},
        {"an empty PATH is one empty entry", "exit 1", "", "/home/dev", ":" + kSystemEntries + ":" + h},
        {"a shell printing only white space", "PATH='  '; export PATH; exec /bin/sh -c \"$3\"", "/usr/bin",
         "/home/dev", "/usr/bin:" + kSystemEntries + ":" + h},
        {"a value that is not UTF-8", "PATH=$(printf '/usr/\\377bin'); export PATH; exec /bin/sh -c \"$3\"",
         "/usr/bin", "/home/dev", "/usr/bin:" + kSystemEntries + ":" + h},
        {"a new value but a failing exit", "PATH=/x; export PATH; /bin/sh -c \"$3\"; exit 3", "/usr/bin",
         "/home/dev", "/usr/bin:" + kSystemEntries + ":" + h},
        {"no markers at all", "echo /usr/bin:/bin", "/usr/bin", "/home/dev",
         "/usr/bin:" + kSystemEntries + ":" + h},
        {"no shell to start", "", "/usr/bin", "/home/dev", "/usr/bin:" + kSystemEntries + ":" + h},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The missing-shell path is not created, so starting it fails. The counter gives each
        // script its own file.
        fs::path sh = c.body.empty() ? dir_.path() / "missing-shell" : shell("case" + std::to_string(n++), c.body);
        SearchPathEnv env = env_with(sh, c.path);
        // Replaces the home folder set by env_with, so that the nullopt case really runs without
        // one.
        env.home = c.home;
        EXPECT_EQ(repaired_search_path(env), c.expected) << c.name;
    }
}

TEST_F(SearchPath, AShellThatNeverEndsIsStoppedAndTheFallbackApplies) {
    fs::path pids = dir_.path() / "pids";
    // The script records the process id of its background sleep, then waits on it, which holds the
    // shell open far beyond the limit.
    fs::path sh = shell("stuck", "sleep 300 &\necho $! > '" + pids.string() + "'\nwait");
    SearchPathEnv env = env_with(sh, "/usr/bin");
    // Short enough to keep the test quick, yet it must leave the script time to write the process
    // id, which is read below.
    env.limit = 300ms;
    EXPECT_EQ(repaired_search_path(env), "/usr/bin:" + kSystemEntries + ":" + home_entries("/home/dev"));
    // The profile's own children went with it.
    std::string sleeper = test::read_text(pids);
    // Stops here if no id was written, since std::stoi throws on empty text.
    ASSERT_FALSE(sleeper.empty());
    pid_t pid = std::stoi(sleeper);
    // The process may take a moment to disappear, so this polls. A sleep of 300 seconds could not
    // end by itself within the 2 seconds allowed.
    EXPECT_TRUE(test::eventually([&] { return test::process_ended(pid); }, 2s));
}

TEST_F(SearchPath, WhichShellIsAsked) {
    EXPECT_EQ(SearchPathEnv{}.shell, fs::path("/bin/zsh"));
    fs::path zsh = shell("zsh", "exit 1");
    SearchPathEnv env;
    env.shell = zsh;
    // The script would exit with 1, yet it is still chosen: picking the shell does not depend on
    // its answer.
    EXPECT_EQ(login_shell(env), zsh);
    // Without it no other shell is asked (SHELL's profile would set PATH
    // anew): the current PATH and the fallback entries.
    env.shell = dir_.path() / "no-zsh";
    EXPECT_EQ(login_shell(env), std::nullopt);
    env.path = "/home/dev/agents:/usr/bin";
    env.home = "/home/dev";
    EXPECT_EQ(repaired_search_path(env), "/home/dev/agents:/usr/bin:" + kSystemEntries + ":" + home_entries("/home/dev"));
}

TEST(SearchPathMarkers, OnlyWholeMarkerLinesCount) {
    std::string begin = "__skiv_search_path_begin__";
    std::string end = "__skiv_search_path_end__";
    EXPECT_EQ(extract_path(begin + "\n/a:/b\n" + end + "\n"), "/a:/b");
    EXPECT_EQ(extract_path("banner\n" + begin + "\n/a\n" + end), "/a");
    // The first marker has an x in front and is not a whole line, so /wrong is passed over and the
    // value starts after the second marker.
    EXPECT_EQ(extract_path("x" + begin + "\n/wrong\n" + begin + "\n/a\n" + end + "\n"), "/a");
    EXPECT_EQ(extract_path(begin + "\n/a\n"), std::nullopt);
    EXPECT_EQ(extract_path("/a\n" + end + "\n"), std::nullopt);
}

TEST(SearchPathProgramDir, PutFirstOnce) {
    struct Case {
        const char* path;
        const char* dir;
        const char* out;
    };
    // Entries are compared whole, and only the first position counts: /opt/skiv2 does not match
    // /opt/skiv, and a match further back still gets a new entry in front. An empty path yields
    // the folder alone, because a trailing colon would add an empty entry, which shells read as
    // the current directory.
    for (const Case& c : {
             Case{"/usr/bin:/bin", "/opt/skiv/build/desktop", "/opt/skiv/build/desktop:/usr/bin:/bin"},
             Case{"/opt/skiv:/usr/bin", "/opt/skiv", "/opt/skiv:/usr/bin"},     // first already
             Case{"/opt/skiv", "/opt/skiv", "/opt/skiv"},
             Case{"/opt/skiv2:/usr/bin", "/opt/skiv", "/opt/skiv:/opt/skiv2:/usr/bin"},  // a longer name is another entry
             Case{"/usr/bin:/opt/skiv", "/opt/skiv", "/opt/skiv:/usr/bin:/opt/skiv"},  // later: another skiv may come first
             Case{"", "/opt/skiv", "/opt/skiv"},
             Case{"/usr/bin", "", "/usr/bin"},
             Case{"/usr/bin", "/opt/a:b", "/usr/bin"},  // cannot be an entry
         })
        EXPECT_EQ(with_first_entry(c.path, c.dir), c.out) << c.path << " + " << c.dir;
}

TEST(SearchPathRealShell, TheQueryCommandWorksInARealLoginShell) {
    test::DesktopHome home;  // the system's profile only, never the user's
    for (const char* real : {"/bin/bash", "/bin/zsh", "/bin/dash"}) {
        // Shells that are not installed are passed over, so the test covers whichever of the three
        // the machine has.
        if (!fs::exists(real)) continue;
        auto answer = query_login_shell(real, "/not/the/current/path", 5s);
        ASSERT_TRUE(answer.has_value()) << real;
        // The exact value depends on the system's profile, so only its shape is checked: it holds
        // a path, and it is a single line without the markers around it.
        EXPECT_NE(answer->find('/'), std::string::npos) << real << ": " << *answer;
        EXPECT_EQ(answer->find('\n'), std::string::npos) << real;
    }
}

}  // namespace
}  // namespace skiv::desktop
