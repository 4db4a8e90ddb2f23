/*
 * Checks that StateCache hands out one shared snapshot of a workspace's state file for as long as
 * that file stays the same, and loads it again once the file changes, breaks, vanishes or the
 * cache is released. The tests write .skiv/workspace.json themselves, then compare either the
 * pointers that get() returns or the tmux session name inside the snapshot. The name doubles as a
 * marker for which version of the file was read.
 */
#include "infra/state/state_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;

// Names of equal length give texts of equal size, which the same-size rewrite test relies on. The
// text is a single line, so a parse error's column is also a character position in it.
std::string state_text(const std::string& tmux_name) {
    return R"({"workspace": {"root": "/w", "name": "w", "default_branch": "main", "worktree_prefix": "w-",)"
           R"( "worktree_base_dir": "/b"}, "sessions": [], "agents": [], "tmux_session_name": ")" +
           tmux_name + R"("})";
}

class StateCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tmp.path() / ".skiv");
        write(state_text("skiv-a"));
    }
    fs::path file() const { return tmp.path() / ".skiv" / "workspace.json"; }
    // Rewrites the file in place (same inode).
    void write(const std::string& text) const {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string tmux_name() {
        auto s = cache.get(tmp.path());
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a good result. A fatal ASSERT cannot be used here, as it needs a function returning
        // void.
        EXPECT_TRUE(s.ok()) << s.error().text();
        return s.ok() ? (*s)->tmux_session_name : "";
    }

    test::TempDir tmp;
    StateCache cache;
};

TEST_F(StateCacheTest, SharesOneSnapshotUntilTheFileChanges) {
    auto first = cache.get(tmp.path());
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto again = cache.get(tmp.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(first->get(), again->get()) << "an unchanged file is not read again";

    // Saved by another writer: the next read sees it, and the snapshot a
    // reader still holds is left as it was.
    WorkspaceState changed = **first;
    changed.tmux_session_name = "skiv-b";
    ASSERT_TRUE(StateManager(tmp.path()).save(changed).ok());
    auto after = cache.get(tmp.path());
    ASSERT_TRUE(after.ok());
    // The first snapshot is still held, so its address cannot have been reused and a different
    // pointer really means a new object.
    EXPECT_NE(after->get(), first->get());
    EXPECT_EQ((*after)->tmux_session_name, "skiv-b");
    EXPECT_EQ((*first)->tmux_session_name, "skiv-a");

    // Released (before a write), the next read loads again.
    cache.release();
    EXPECT_EQ((*after)->tmux_session_name, "skiv-b") << "a holder's snapshot stays";
    auto reloaded = cache.get(tmp.path());
    ASSERT_TRUE(reloaded.ok());
    EXPECT_NE(reloaded->get(), after->get());
    EXPECT_EQ(**reloaded, **after);
}

TEST_F(StateCacheTest, SameSizeRewriteWithItsTimeSetBackIsSeen) {
    EXPECT_EQ(tmux_name(), "skiv-a");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write(state_text("skiv-z"));
    // The first entry is the access time, left as it is; the second puts back the old modification
    // time. With size and inode also equal, the change time is what still differs.
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    EXPECT_EQ(tmux_name(), "skiv-z");
}

TEST_F(StateCacheTest, FailuresAreTheStoresAndTheNextReadLoadsAfresh) {
    EXPECT_EQ(tmux_name(), "skiv-a");

    // The extra character sits one past the end of valid JSON, hence the expected column of size
    // plus one.
    write(state_text("skiv-a") + "x");
    auto broken = cache.get(tmp.path());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), SkivError::Kind::State);
    EXPECT_EQ(broken.error().text(),
              "State error: syntax error while parsing value - invalid literal; expected end of input at line 1 "
              "column " + std::to_string(state_text("skiv-a").size() + 1));

    write(state_text("skiv-c"));
    EXPECT_EQ(tmux_name(), "skiv-c");

    fs::remove(file());
    auto gone = cache.get(tmp.path());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), SkivError::Kind::NotInitialized);
    write(state_text("skiv-d"));
    EXPECT_EQ(tmux_name(), "skiv-d");
}

TEST_F(StateCacheTest, AnotherRootIsAnotherState) {
    test::TempDir other;
    fs::create_directory(other.path() / ".skiv");
    {
        std::ofstream out(other.path() / ".skiv" / "workspace.json", std::ios::binary);
        out << state_text("skiv-other");
    }
    EXPECT_EQ(tmux_name(), "skiv-a");
    auto s = cache.get(other.path());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->tmux_session_name, "skiv-other");
    EXPECT_EQ(tmux_name(), "skiv-a");
}

}  // namespace
}  // namespace skiv
