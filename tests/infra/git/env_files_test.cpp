/*
 * Pins which file names count as env files and how copy_env_files carries them from a source
 * directory into a worktree. Each copy test starts from the sibling directories of EnvDirs, runs
 * the coroutine to its end with run_sync, and then compares the returned names, the files on disk
 * or the captured log. Two kinds of failure are kept apart: a file that can't be copied costs a
 * warning and its place in the result, while a source directory that can't be read fails the whole
 * call.
 */
#include "infra/git/env_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace skiv::git {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::run_sync;
using test::TempDir;

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next step. The parent directory must exist, because a failed open is silent here.
void write(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(EnvFileName, WhichNamesQualify) {
    // The suffix after ".env." is free and may even be empty, as in ".env.".
    for (const char* name : {".env", ".env.local", ".env.development", ".env.development.local", ".env.test",
                             ".env.test.local", ".env.production", ".env.production.local", ".dev.vars",
                             ".env.example", ".env.staging.local", ".env."})
        EXPECT_TRUE(is_env_file_name(name)) << name;
    // Near misses: ".envrc" and ".env-local" lack the dot after ".env", ".dev.vars" takes no
    // suffix, and ".ENV" shows that case counts.
    for (const char* name : {".envrc", "env", ".env-local", "x.env", ".dev.vars.bak", ".ENV", "", "README.md"})
        EXPECT_FALSE(is_env_file_name(name)) << name;
}

struct EnvDirs {
    // Has to stay the first member: the three paths below are built from it in declaration order.
    TempDir tmp{"skiv-env"};
    fs::path source = tmp.path() / "repo";
    fs::path worktree = tmp.path() / "worktree";
    fs::path outside = tmp.path() / "outside";
    EnvDirs() {
        fs::create_directories(source);
        fs::create_directories(worktree);
        fs::create_directories(outside);
    }
};

TEST(CopyEnvFiles, CopiesQualifyingRegularFilesAndKeepsWhatIsThere) {
    EnvDirs d;
    write(d.source / ".env", "FROM_REPO=1\n");
    write(d.source / ".env.example", "EXAMPLE=1\n");
    // Under a umask of 022 a new file would get 0644, so finding 0640 later shows that the mode
    // was carried over.
    fs::permissions(d.source / ".env.example", fs::perms(0640));
    write(d.source / ".dev.vars", "VARS=1\n");
    write(d.source / ".envrc", "use flake\n");
    // The name qualifies but it is a directory, so the file type has to reject it.
    fs::create_directories(d.source / ".env.d");
    write(d.source / "real-local", "LOCAL=1\n");
    fs::create_symlink("real-local", d.source / ".env.local");       // a link to a file counts
    fs::create_symlink("missing", d.source / ".env.staging");        // a broken link does not
    write(d.source / "README.md", "# repo\n");
    write(d.worktree / ".env", "TRACKED=1\n");                        // e.g. committed

    LogCapture logs;
    auto copied = run_sync(copy_env_files(d.source, d.worktree));
    ASSERT_TRUE(copied.ok()) << copied.error().text();
    // ".env" is missing because the worktree already had one: the result lists what was written,
    // not what qualified.
    EXPECT_EQ(sorted(*copied), (std::vector<std::string>{".dev.vars", ".env.example", ".env.local"}));

    EXPECT_EQ(read(d.worktree / ".env"), "TRACKED=1\n");
    EXPECT_EQ(read(d.worktree / ".env.example"), "EXAMPLE=1\n");
    EXPECT_EQ(fs::status(d.worktree / ".env.example").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(read(d.worktree / ".env.local"), "LOCAL=1\n");
    // The link's content arrives as a plain file. A copied link would dangle, since its target
    // "real-local" isn't copied.
    EXPECT_FALSE(fs::is_symlink(d.worktree / ".env.local"));
    // symlink_status doesn't follow links, so a broken link copied by mistake would still be
    // noticed.
    for (const char* absent : {".envrc", ".env.d", ".env.staging", "README.md", "real-local"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(d.worktree / absent))) << absent;

    auto infos = logs.with_message("copied env file to worktree");
    std::vector<std::string> logged;
    for (const auto& e : infos) logged.push_back(e.field("file"));
    // Compared unsorted: one message for each copied file, in the order of the result.
    EXPECT_EQ(logged, *copied);
}

TEST(CopyEnvFiles, NeverWritesThroughALinkInTheWorktree) {
    EnvDirs d;
    write(d.source / ".env.production", "SECRET=1\n");
    write(d.source / ".env.test", "SECRET=2\n");
    write(d.outside / "existing", "ORIGINAL\n");
    // As if committed to the repository: links that lead out of the worktree.
    fs::create_symlink(d.outside / "secret", d.worktree / ".env.production");
    // The link above dangles and this one reaches a file. A check that follows links would take
    // the first name for free, and writing there would create "secret" outside.
    fs::create_symlink(d.outside / "existing", d.worktree / ".env.test");

    auto copied = run_sync(copy_env_files(d.source, d.worktree));
    ASSERT_TRUE(copied.ok()) << copied.error().text();
    EXPECT_TRUE(copied->empty());
    EXPECT_FALSE(fs::exists(d.outside / "secret"));
    EXPECT_EQ(read(d.outside / "existing"), "ORIGINAL\n");
    EXPECT_TRUE(fs::is_symlink(d.worktree / ".env.production"));
    EXPECT_TRUE(fs::is_symlink(d.worktree / ".env.test"));
}

TEST(CopyEnvFiles, FailedCopiesWarnAndAreLeftOut) {
    EnvDirs d;
    write(d.source / ".env", "A=1\n");
    write(d.source / ".env.local", "B=1\n");
    LogCapture logs;

    // The source is readable, so each of the two copies fails by itself and the call still
    // succeeds.
    auto copied = run_sync(copy_env_files(d.source, d.tmp.path() / "no-such-worktree"));
    ASSERT_TRUE(copied.ok()) << copied.error().text();
    EXPECT_TRUE(copied->empty());
    auto warnings = logs.with_message("failed to copy env file");
    ASSERT_EQ(warnings.size(), 2u);
    std::vector<std::string> files;
    for (const auto& w : warnings) {
        EXPECT_EQ(w.target, "skiv::infra::git");
        EXPECT_TRUE(w.has("error") && !w.field("error").empty());
        files.push_back(w.field("file"));
    }
    EXPECT_EQ(sorted(files), (std::vector<std::string>{".env", ".env.local"}));
}

TEST(CopyEnvFiles, UnreadableSourceIsAnIoError) {
    EnvDirs d;
    auto copied = run_sync(copy_env_files(d.tmp.path() / "missing", d.worktree));
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().kind(), SkivError::Kind::Io);
}

}  // namespace
}  // namespace skiv::git
