/*
 * Exercises StateManager against real files in a temporary directory: loading, saving, locked
 * updates, change detection and clean-up. Most tests start from kState on disk, act through one
 * manager, then look at the file itself or read it through load_snapshot(). Failure tests compare
 * exact error texts and check that the state file keeps its bytes. The last two tests bring in
 * other processes and threads, which meet through the lock file beside the state file, so their
 * order of starting, releasing and joining matters.
 */
#include "infra/state/state_manager.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async.hpp"
#include "support/child_process.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Line positions matter here: the text has twelve lines with the closing brace on the last and no
// line feed after it, and the expected parse errors count from that. It has no open_files key, so
// tests that add entries start from an empty list.
const std::string kState = R"({
  "workspace": {
    "root": "/w",
    "name": "w",
    "default_branch": "main",
    "worktree_prefix": "w-",
    "worktree_base_dir": "/w/.worktrees"
  },
  "sessions": [],
  "agents": [],
  "tmux_session_name": "skiv-a"
})";

// kState with one text replaced.
std::string state_with(const std::string& from, const std::string& to) {
    std::string s = kState;
    // The searched text must occur in kState. If it did not, find() would give npos and replace()
    // would throw std::out_of_range, so a mistyped argument cannot pass unnoticed.
    s.replace(s.find(from), from.size(), to);
    return s;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// The names in .skiv that a save uses for its temporary files.
std::set<std::string> temporaries(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root / ".skiv")) {
        std::string name = e.path().filename().string();
        // The match is by prefix, so both the bare name and names with a suffix count, while
        // workspace.json and workspace.json.lock do not.
        if (name.starts_with("workspace.json.tmp")) out.insert(name);
    }
    return out;
}

// The word struct is required, because the function stat hides the type of the same name. The
// check is non-fatal since this helper returns a value; on failure the caller gets a zeroed
// struct.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

void set_mtime(const fs::path& p, const timespec& mtime) {
    // The access time is omitted and only the modification time is set. The call itself moves the
    // change time to now, which cannot be set back this way.
    timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class StateStore : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(tmp.path() / ".skiv");
        write_file(file(), kState);
    }
    fs::path file() const { return tmp.path() / ".skiv" / "workspace.json"; }

    test::TempDir tmp;
};

// A relative root stays relative: the three paths are plain joins, and nothing needs to exist on
// disk for them.
TEST(StateStorePaths, ComputedFromTheRootAsPassed) {
    StateManager m("rel/ws");
    EXPECT_EQ(m.state_dir(), fs::path("rel/ws/.skiv"));
    EXPECT_EQ(m.state_file(), fs::path("rel/ws/.skiv/workspace.json"));
    EXPECT_EQ(m.agents_dir(), fs::path("rel/ws/.skiv/agents"));
}

TEST(StateStoreUninitialized, EveryOperationRefusesAndNothingIsCreated) {
    test::TempDir tmp;
    StateManager m(tmp.path());
    const std::string not_init = "Skiv not initialized. Run `skiv init` first.";

    auto snap = m.load_snapshot();
    ASSERT_FALSE(snap.ok());
    EXPECT_EQ(snap.error().text(), not_init);
    auto loaded = m.load();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), SkivError::Kind::NotInitialized);
    auto changed = m.load_if_changed();
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().kind(), SkivError::Kind::NotInitialized);

    // Saving differs from the loading calls here: a missing .skiv directory comes back as a plain
    // Io error with the system's text, not as NotInitialized.
    auto saved = m.save(WorkspaceState{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind(), SkivError::Kind::Io);
    EXPECT_EQ(saved.error().text(), "IO error: No such file or directory (os error 2)");

    // An update has to read the state before changing it, so it reports the missing workspace the
    // way a load does.
    auto updated = m.update([](WorkspaceState&) -> Result<void> { return {}; });
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().kind(), SkivError::Kind::NotInitialized);

    EXPECT_TRUE(fs::is_empty(tmp.path())) << "no .skiv may be created";
}

// Each case puts one kind of bad content at the state file's path, and all three ways of reading
// must give the same error text. Io covers content that cannot be read as text, State covers text
// that is not a valid state.
TEST_F(StateStore, UnreadableContentFailsWithItsKind) {
    struct Case {
        std::string name;
        std::function<void()> make;
        SkivError::Kind kind;
        std::string text;
    } cases[] = {
        {"not UTF-8", [&] { write_file(file(), state_with("skiv-a", "skiv-\xff")); }, SkivError::Kind::Io,
         "IO error: stream did not contain valid UTF-8"},
        {"a directory",
         [&] {
             fs::remove(file());
             fs::create_directory(file());
         },
         SkivError::Kind::Io, "IO error: Is a directory (os error 21)"},
        {"trailing value", [&] { write_file(file(), kState + "\n{}"); }, SkivError::Kind::State,
         "State error: syntax error while parsing value - unexpected '{'; expected end of input at line 13 column 1"},
        {"missing key",
         [&] { write_file(file(), state_with(",\n  \"tmux_session_name\": \"skiv-a\"", "")); },
         SkivError::Kind::State, "State error: missing field `tmux_session_name` at line 11 column 1"},
        {"empty file", [&] { write_file(file(), ""); }, SkivError::Kind::State,
         "State error: syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal at line 1 column 0"},
        {"byte-order mark", [&] { write_file(file(), "\xEF\xBB\xBF" + kState); }, SkivError::Kind::State,
         "State error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // remove_all is needed rather than a plain truncating write, because the directory case
        // leaves a directory at this path.
        fs::remove_all(file());
        c.make();
        StateManager m(tmp.path());
        // Both results have the same type and can share the loop; load_if_changed() wraps the
        // state in an optional and is checked on its own below. It runs after load() has failed
        // and must still report the error instead of "unchanged".
        for (auto r : {m.load_snapshot(), m.load()}) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind(), c.kind) << c.name;
            EXPECT_EQ(r.error().text(), c.text) << c.name;
        }
        auto changed = m.load_if_changed();
        ASSERT_FALSE(changed.ok()) << c.name;
        EXPECT_EQ(changed.error().text(), c.text) << c.name;
    }
}

TEST_F(StateStore, SavedFileFormAndRoundTrip) {
    // The input has two keys the state does not know, legacy inside workspace and version at the
    // top, and lacks open_files. That covers dropping and defaulting in one file.
    write_file(file(), R"({"workspace": {"root": "/w", "name": "w", "default_branch": "main", "worktree_prefix": "w-",)"
                       R"( "worktree_base_dir": "/b", "legacy": 1}, "sessions": [], "agents": [],)"
                       R"( "tmux_session_name": "skiv-a", "version": 3})");
    StateManager m(tmp.path());
    auto state = m.load();
    ASSERT_TRUE(state.ok()) << state.error().text();
    EXPECT_TRUE(state->open_files.empty());
    state->sessions.push_back(Session::create("s1", "feat/s1", tmp.path() / "wt", "@3"));
    ASSERT_TRUE(m.save(*state).ok());

    std::string text = read_file(file());
    // The search starts at index 2, past the opening brace and its line feed, so it finds the end
    // of the second line and the comparison covers exactly the first two lines.
    EXPECT_EQ(text.substr(0, text.find('\n', 2) + 1), "{\n  \"workspace\": {\n");
    EXPECT_EQ(text.back(), '}') << "no line feed after the closing brace";
    // The key was absent in the input but is written out as an empty list, in last place.
    EXPECT_NE(text.find("\n  \"open_files\": []\n}"), std::string::npos);
    EXPECT_EQ(text.find("legacy"), std::string::npos) << "unknown keys are dropped";
    EXPECT_EQ(text.find("version"), std::string::npos);
    EXPECT_EQ(text, *to_pretty_json(*state));
    EXPECT_FALSE(fs::exists(tmp.path() / ".skiv" / "workspace.json.tmp"));

    // A new manager does the reading, so the equality below rests on the file and not on anything
    // the saving manager remembers.
    auto again = StateManager(tmp.path()).load_snapshot();
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(*again, *state);
}

TEST_F(StateStore, SaveLogsTheCounts) {
    struct Event {
        log::Level level;
        std::string target, message;
        std::vector<log::Field> fields;
    };
    std::vector<Event> events;
    log::install([&](log::Level level, std::string_view target, std::string_view message,
                     const std::vector<log::Field>& fields) {
        // The target and message arrive as string views, so they are copied into owned strings to
        // be examined after the save has returned.
        events.push_back({level, std::string(target), std::string(message), fields});
    }, *log::Filter::parse("skiv=debug"));
    StateManager m(tmp.path());
    auto state = m.load();
    ASSERT_TRUE(state.ok());
    state->sessions.push_back(Session::create("a", "b", "/c", "@1"));
    state->sessions.push_back(Session::create("d", "e", "/f", "@2"));
    // Two sessions against one agent: with different counts, swapped fields would show up.
    state->agents.push_back(Agent::create(state->sessions[0].id, "x", AgentMode::Shell, "", "/c", m.agents_dir()));
    auto saved = m.save(*state);
    log::uninstall();
    ASSERT_TRUE(saved.ok());
    // Exactly one event also means that the load above logged nothing that the filter lets
    // through.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "skiv::infra::state");
    EXPECT_EQ(events[0].message, "saving workspace state");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].key, "sessions");
    EXPECT_EQ(events[0].fields[0].value, "2");
    EXPECT_EQ(events[0].fields[1].key, "agents");
    EXPECT_EQ(events[0].fields[1].value, "1");
}

TEST_F(StateStore, SaveFailuresLeaveTheFileAlone) {
    StateManager m(tmp.path());
    auto state = m.load();
    ASSERT_TRUE(state.ok());
    // The byte 0xff never occurs in UTF-8, so this path cannot be put into JSON. The save fails
    // while producing the text, before it reaches the disk.
    state->workspace.root = std::string("/w/\xff");
    auto r = m.save(*state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "State error: path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(file()), kState);
    EXPECT_FALSE(fs::exists(tmp.path() / ".skiv" / "workspace.json.tmp"));
    // The earlier load() ran on the same directory, so this shows too that loading does not create
    // a lock file.
    EXPECT_FALSE(fs::exists(tmp.path() / ".skiv" / "workspace.json.lock")) << "no file is touched";

    // A write that fails (the file size limit stops it halfway) leaves the
    // state file alone and no temporary file behind.
    state->workspace.root = "/w";
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, which lets the process raise it again without privileges.
    // The saved state is longer than 64 bytes, so the write cannot finish.
    small.rlim_cur = 64;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, number 27,
    // which is the error expected below.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit covers this one save and is put back before the result is checked. A failing
    // ASSERT returns from the test at once and would otherwise leave the whole test program
    // limited to 64 bytes per file.
    r = m.save(*state);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Io);
    EXPECT_EQ(r.error().text(), "IO error: File too large (os error 27)");
    EXPECT_EQ(read_file(file()), kState);
    EXPECT_EQ(temporaries(tmp.path()), std::set<std::string>{});
}

// Links committed into .skiv, at the old fixed temporary name or at the lock
// file, point outside; neither a save nor an update may write or create
// anything there.
TEST_F(StateStore, LinksInTheStateDirectoryLeadNowhere) {
    const fs::path dir = tmp.path() / ".skiv";
    const fs::path out = tmp.path() / "outside";
    fs::create_directory(out);
    using Write = std::function<Result<void>(const StateManager&)>;
    // Both ways of writing go through the same steps, since each has to take the lock and create a
    // temporary file. The save writes back what it has just loaded, while the update adds an
    // entry.
    const std::pair<const char*, Write> writes[] = {
        {"save", [](const StateManager& m) { return m.save(*m.load_snapshot()); }},
        {"update",
         [](const StateManager& m) {
             return m.update([](WorkspaceState& s) -> Result<void> {
                 s.open_files.push_back({"x", ""});
                 return {};
             });
         }},
    };
    for (const auto& [how, write] : writes) {
        StateManager m(tmp.path());

        // At the temporary name: to a file that must keep its content, then
        // to a file that must not come into being.
        write_file(out / "victim", "keep");
        fs::create_symlink(out / "victim", dir / "workspace.json.tmp");
        auto r = write(m);
        ASSERT_TRUE(r.ok()) << how << ": " << r.error().text();
        EXPECT_EQ(read_file(out / "victim"), "keep") << how;
        EXPECT_TRUE(m.load_snapshot().ok()) << how;
        EXPECT_FALSE(fs::is_symlink(dir / "workspace.json.tmp")) << how << ": the stale link is removed";

        // This succeeds only if the write above removed the earlier link, as create_symlink()
        // fails on a name that exists.
        fs::create_symlink(out / "created-by-tmp", dir / "workspace.json.tmp");
        r = write(m);
        ASSERT_TRUE(r.ok()) << how << ": " << r.error().text();
        EXPECT_FALSE(fs::exists(out / "created-by-tmp")) << how;

        // At the lock file: refused, the target neither created nor touched.
        const std::string before = read_file(file());
        // The successful writes left a regular lock file here, which has to go before a link can
        // take its name.
        fs::remove(dir / "workspace.json.lock");
        fs::create_symlink(out / "created-by-lock", dir / "workspace.json.lock");
        r = write(m);
        ASSERT_FALSE(r.ok()) << how;
        EXPECT_EQ(r.error().text(), "IO error: Too many levels of symbolic links (os error 40)") << how;
        EXPECT_FALSE(fs::exists(out / "created-by-lock")) << how;
        EXPECT_EQ(read_file(file()), before) << how;
        // Without this the link would make the next round's first write fail.
        fs::remove(dir / "workspace.json.lock");

        EXPECT_EQ(temporaries(tmp.path()), std::set<std::string>{}) << how;
        // Listing the whole directory catches a file created under a name the checks above did not
        // think of.
        std::set<std::string> outside;
        for (const auto& e : fs::directory_iterator(out)) outside.insert(e.path().filename().string());
        EXPECT_EQ(outside, std::set<std::string>{"victim"}) << how;
    }
}

// A save killed between creating its temporary file and renaming it leaves
// the file behind; the next writer, holding the lock, removes every such file.
TEST_F(StateStore, TemporariesOfEarlierSavesAreRemoved) {
    const fs::path dir = tmp.path() / ".skiv";
    using Write = std::function<Result<void>(const StateManager&)>;
    // The update changes nothing in the state, yet it still succeeds and must clean up like a
    // save.
    const std::pair<const char*, Write> writes[] = {
        {"save", [](const StateManager& m) { return m.save(*m.load_snapshot()); }},
        {"update", [](const StateManager& m) { return m.update([](WorkspaceState&) -> Result<void> { return {}; }); }},
    };
    for (const auto& [how, write] : writes) {
        // One bare name, one with a hexadecimal suffix and one with a word as suffix: the clean-up
        // goes by the prefix, not by the form of the rest.
        const std::set<std::string> stale = {"workspace.json.tmp", "workspace.json.tmp.0f3c9a1b2d4e5f60",
                                             "workspace.json.tmp.partial"};
        for (const auto& name : stale) write_file(dir / name, "{\"workspace\": {");
        // This name ends in .tmp but lacks the workspace.json.tmp prefix, so it is not a save's
        // file and has to survive.
        write_file(dir / "notes.tmp", "kept");
        StateManager m(tmp.path());
        auto r = write(m);
        ASSERT_TRUE(r.ok()) << how << ": " << r.error().text();
        EXPECT_EQ(temporaries(tmp.path()), std::set<std::string>{}) << how;
        EXPECT_EQ(read_file(dir / "notes.tmp"), "kept") << how;
        EXPECT_TRUE(m.load_snapshot().ok()) << how;
    }
}

// The result has three outcomes: an error, a success holding a state when the file differs from
// the last one this manager recorded, and a success holding nothing when it does not.
TEST_F(StateStore, LoadIfChangedFollowsTheFile) {
    StateManager m(tmp.path());
    auto first = m.load_if_changed();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value()) << "the first call always loads";

    auto same = m.load_if_changed();
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same->has_value());

    // A fresh manager does not know what another one saw.
    auto fresh = StateManager(tmp.path()).load_if_changed();
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(fresh->has_value());

    // Its own save is noticed like anyone else's.
    WorkspaceState changed = **first;
    changed.tmux_session_name = "skiv-b";
    ASSERT_TRUE(m.save(changed).ok());
    auto after_save = m.load_if_changed();
    ASSERT_TRUE(after_save.ok());
    ASSERT_TRUE(after_save->has_value());
    EXPECT_EQ((*after_save)->tmux_session_name, "skiv-b");
    // The load just before recorded the saved file, so the change is reported once and not again.
    EXPECT_FALSE(m.load_if_changed()->has_value());

    // load_snapshot records nothing.
    write_file(file(), kState);
    // Had this call recorded the file, the next load_if_changed() would come back empty. It must
    // still deliver the rewritten state, recognisable by skiv-a in place of the saved skiv-b.
    ASSERT_TRUE(m.load_snapshot().ok());
    auto after_snapshot = m.load_if_changed();
    ASSERT_TRUE(after_snapshot.ok());
    ASSERT_TRUE(after_snapshot->has_value());
    EXPECT_EQ((*after_snapshot)->tmux_session_name, "skiv-a");

    // A vanished file is an error and not "unchanged", even though this manager has loaded it
    // before.
    fs::remove(file());
    auto gone = m.load_if_changed();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().kind(), SkivError::Kind::NotInitialized);
}

// Takes away one sign of change after another: first the size differs, then only the file behind
// the name and its change time, and at last the change time alone. A check that looked at the
// modification time would miss all three.
TEST_F(StateStore, RewriteWithTheSameModificationTimeIsNoticed) {
    StateManager m(tmp.path());
    ASSERT_TRUE(m.load().ok());
    const timespec mtime = stat_of(file()).st_mtim;

    // Same inode and time, other size.
    write_file(file(), state_with("skiv-a", "skiv-longer"));
    set_mtime(file(), mtime);
    auto grown = m.load_if_changed();
    ASSERT_TRUE(grown.ok()) << grown.error().text();
    ASSERT_TRUE(grown->has_value());
    EXPECT_EQ((*grown)->tmux_session_name, "skiv-longer");
    EXPECT_FALSE(m.load_if_changed()->has_value());

    // Same time and size, another file renamed into place.
    const timespec mtime2 = stat_of(file()).st_mtim;
    fs::path other = tmp.path() / ".skiv" / "other.json";
    // skiv-second has 11 characters, as skiv-longer does, so the two files are equal in size; the
    // ASSERT below guards that assumption.
    write_file(other, state_with("skiv-a", "skiv-second"));
    set_mtime(other, mtime2);
    ASSERT_EQ(stat_of(other).st_size, stat_of(file()).st_size);
    fs::rename(other, file());
    auto renamed = m.load_if_changed();
    ASSERT_TRUE(renamed.ok()) << renamed.error().text();
    ASSERT_TRUE(renamed->has_value());
    EXPECT_EQ((*renamed)->tmux_session_name, "skiv-second");

    // Same inode, size and modification time: rewritten in place, its time
    // set back. Only the change time tells.
    const timespec mtime3 = stat_of(file()).st_mtim;
    const auto size3 = stat_of(file()).st_size;
    // File timestamps may advance in coarse steps. The pause makes sure the rewrite falls on a
    // later change time than the one recorded at the last load.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    write_file(file(), state_with("skiv-a", "skiv-thirdd"));
    set_mtime(file(), mtime3);
    ASSERT_EQ(stat_of(file()).st_size, size3);
    // Asked before load_if_changed(), because that call records the new file and turns the answer
    // to true, as the last line checks.
    EXPECT_FALSE(m.unchanged_since_load().value());
    auto rewritten = m.load_if_changed();
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().text();
    ASSERT_TRUE(rewritten->has_value());
    EXPECT_EQ((*rewritten)->tmux_session_name, "skiv-thirdd");
    EXPECT_TRUE(m.unchanged_since_load().value());
}

// If a failed load recorded the file, load_if_changed() would then report success with nothing
// new, and the caller would go on with its old state without learning that the file is broken.
TEST_F(StateStore, FailedLoadDoesNotMarkTheFileSeen) {
    StateManager m(tmp.path());
    ASSERT_TRUE(m.load().ok());
    write_file(file(), "{");
    EXPECT_FALSE(m.load().ok());
    auto r = m.load_if_changed();
    EXPECT_FALSE(r.ok()) << "the broken file is still unseen, so it is read again";
}

TEST_F(StateStore, UpdateSavesOnlyWhenTheChangeSucceeds) {
    StateManager m(tmp.path());
    // The function's own return value comes back through the result: the list is empty at first,
    // so after the push the count is 1.
    auto count = m.update([](WorkspaceState& s) -> Result<std::size_t> {
        s.open_files.push_back({"a.txt", "txt"});
        return s.open_files.size();
    });
    ASSERT_TRUE(count.ok()) << count.error().text();
    EXPECT_EQ(*count, 1u);
    auto loaded = m.load_snapshot();
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->open_files.size(), 1u);
    EXPECT_EQ(loaded->open_files[0], (OpenFile{"a.txt", "txt"}));

    const std::string before = read_file(file());
    const struct stat st = stat_of(file());
    auto refused = m.update([](WorkspaceState& s) -> Result<void> {
        // The change is made before the function refuses, so this checks that the altered state is
        // thrown away and not merely that nothing was altered.
        s.open_files.clear();
        return SkivError::other("name in use");
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), SkivError::other("name in use"));
    EXPECT_EQ(read_file(file()), before);
    // A save renames a new file into place, which would change the inode even if the text came out
    // the same.
    EXPECT_EQ(stat_of(file()).st_ino, st.st_ino) << "nothing was saved";

    // A state that cannot be written is reported and leaves the file alone.
    auto unwritable = m.update([](WorkspaceState& s) -> Result<void> {
        s.workspace.root = std::string("/\xff");
        return {};
    });
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error().kind(), SkivError::Kind::State);
    EXPECT_EQ(read_file(file()), before);

    // The lock was released every time: another update goes through.
    EXPECT_TRUE(m.update([](WorkspaceState&) -> Result<void> { return {}; }).ok());
}

// Awaited updates on a runtime of two threads, while another process holds
// the state lock: the runtime's other work goes on, the updates wait, and
// both go through once the lock is free.
TEST_F(StateStore, AwaitedUpdateLeavesTheRuntimeRunningWhileTheLockIsHeld) {
    test::SpawnSpec holder_spec;
    holder_spec.program = "flock";
    // The flock program runs its command only once it has the lock, so reading "held" proves that
    // the lock is taken. The cat then keeps the command alive, and the lock with it, until its
    // input is closed.
    holder_spec.args = {(tmp.path() / ".skiv" / "workspace.json.lock").string(), "sh", "-c", "echo held; cat >/dev/null"};
    test::ChildProcess holder(holder_spec);
    ASSERT_EQ(holder.read_line(), "held");

    asio::thread_pool runtime(2);
    StateManager m(tmp.path());
    // Atomic because the coroutines may run on either of the two runtime threads while the test's
    // own thread reads the counters.
    std::atomic<int> ticks{0}, updated{0};
    auto add = [&](std::string name) -> asio::awaitable<void> {
        // (Named first: g++ 12 destroys a lambda's captures twice inside co_await.)
        auto change = [name](WorkspaceState& s) -> Result<void> {
            // The name is captured by value, so the change stays usable wherever and whenever
            // update_async() runs it.
            s.open_files.push_back({name, "txt"});
            return {};
        };
        auto r = co_await m.update_async(std::move(change));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        ++updated;
    };
    // Two of them: waiting the blocking way would take both threads.
    asio::co_spawn(runtime, add("a.txt"), asio::detached);
    asio::co_spawn(runtime, add("b.txt"), asio::detached);
    // Other work on the same runtime.
    auto ticker = [&]() -> asio::awaitable<void> {
        // The timer takes its executor from the coroutine, so its waits complete on the same two
        // threads that the updates could block.
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (int i = 0; i < 50; ++i) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    asio::co_spawn(runtime, ticker(), asio::detached);

    // Twenty ticks of 10 ms mean the lock was held for at least 200 ms with the runtime at work,
    // long enough for the check that no update went through to mean something.
    EXPECT_TRUE(test::eventually([&] { return ticks.load() >= 20; }, std::chrono::seconds(10)))
        << "the runtime stood still: " << ticks.load() << " ticks";
    EXPECT_EQ(updated.load(), 0) << "an update went past the held lock";
    EXPECT_EQ(read_file(file()), kState);

    holder.close_stdin();  // the holder ends and the lock is free
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(test::eventually([&] { return updated.load() == 2; }));
    // Waits for all work on the runtime, including the rest of the 50 ticks, so no coroutine is
    // still using the manager or the counters afterwards.
    runtime.join();
    auto loaded = m.load_snapshot();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    // Collected in a set because either update may get the lock first.
    std::set<std::string> names;
    for (const auto& f : loaded->open_files) names.insert(f.relative_path);
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt"}));

    // Without another writer the lock is taken at once, on a runtime of one thread too.
    auto direct = test::run_sync(m.update_async([](WorkspaceState& s) -> Result<std::size_t> {
        return s.open_files.size();
    }));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(*direct, 2u);
    // A workspace without .skiv is NotInitialized, as for update().
    StateManager missing(tmp.path() / "nowhere");
    auto refused = test::run_sync(missing.update_async([](WorkspaceState&) -> Result<void> { return {}; }));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), SkivError::Kind::NotInitialized);
}

// Writers in several processes and threads add entries at the same time;
// none may be lost, and a reader never sees a torn file.
TEST_F(StateStore, ConcurrentUpdatesLoseNothing) {
    constexpr int kChildren = 4, kChildThreads = 2, kParentThreads = 3, kEach = 15;
    const fs::path root = tmp.path();

    // Each call builds its own manager, so writers share no object and are kept apart by the lock
    // file alone. Failure is returned rather than asserted, since this also runs in forked
    // children, which report through their exit status.
    auto add_entries = [root](const std::string& who) {
        StateManager m(root);
        for (int k = 0; k < kEach; ++k) {
            auto r = m.update([&](WorkspaceState& s) -> Result<void> {
                s.open_files.push_back({who + "-" + std::to_string(k), "txt"});
                return {};
            });
            if (!r.ok()) return false;
        }
        return true;
    };

    // Children are forked while this process has no other thread; they start
    // writing when the pipe closes.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    // All forks happen before the reader and the writer threads start. After a fork only the
    // calling thread exists in the child, so a lock held by another thread would stay held there
    // for good.
    for (int c = 0; c < kChildren; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            // No byte is ever sent: read() blocks until the last write end is closed and then
            // returns 0. That is why each child first closes its own copy, as it would otherwise
            // wait for itself.
            char b;
            while (::read(go[0], &b, 1) > 0) {
            }
            std::atomic<bool> ok{true};
            std::vector<std::thread> threads;
            for (int t = 0; t < kChildThreads; ++t)
                threads.emplace_back([&, t] {
                    if (!add_entries("c" + std::to_string(c) + "t" + std::to_string(t))) ok = false;
                });
            // The child then leaves through _exit(), which skips destructors and exit handlers. It
            // must not run the rest of the test program or tear down the directory object it
            // shares with the parent.
            for (auto& th : threads) th.join();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, read_failures{0}, went_back{0};
    std::string first_failure;
    // Loads without pause while the writers work. It uses a manager of its own, and load() rather
    // than an update, so it sees whatever file is in place at that moment.
    std::thread reader([&] {
        StateManager m(root);
        std::size_t last = 0;
        while (!done) {
            auto s = m.load();
            ++reads;
            if (!s.ok()) {
                // Only the first failure keeps its text. The string needs no lock because this
                // thread alone writes it and the test reads it after the join.
                if (read_failures++ == 0) first_failure = s.error().text();
                continue;
            }
            // Writers only add entries, so a shorter list would mean that an older state had
            // replaced a newer one.
            if (s->open_files.size() < last) ++went_back;
            last = s->open_files.size();
        }
    });
    std::atomic<bool> parent_ok{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < kParentThreads; ++t)
        writers.emplace_back([&, t] {
            if (!add_entries("p" + std::to_string(t))) parent_ok = false;
        });
    ::close(go[1]);

    for (auto& w : writers) w.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child writer failed";
    }
    // Set only after the writer threads and the children have ended, so the reader overlaps with
    // the whole run; joining it first would wait forever.
    done = true;
    reader.join();

    EXPECT_TRUE(parent_ok);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(read_failures.load(), 0) << first_failure;
    EXPECT_EQ(went_back.load(), 0) << "a later load saw fewer entries";

    auto final_state = StateManager(root).load_snapshot();
    ASSERT_TRUE(final_state.ok()) << final_state.error().text();
    std::set<std::string> names;
    for (const auto& f : final_state->open_files) names.insert(f.relative_path);
    // A set hides repeats, so the list's length is compared with it: an entry added twice would
    // make the list longer.
    EXPECT_EQ(final_state->open_files.size(), names.size()) << "no entry twice";
    // Names such as c1t0-7 or p2-14 are unique to a writer and step. The total is 4 x 2 x 15 = 120
    // from the children plus 3 x 15 = 45 from the parent, 165 in all, and comparing whole sets
    // shows which entry is missing.
    std::set<std::string> expected;
    for (int c = 0; c < kChildren; ++c)
        for (int t = 0; t < kChildThreads; ++t)
            for (int k = 0; k < kEach; ++k)
                expected.insert("c" + std::to_string(c) + "t" + std::to_string(t) + "-" + std::to_string(k));
    for (int t = 0; t < kParentThreads; ++t)
        for (int k = 0; k < kEach; ++k) expected.insert("p" + std::to_string(t) + "-" + std::to_string(k));
    EXPECT_EQ(names, expected);
    EXPECT_FALSE(fs::exists(root / ".skiv" / "workspace.json.tmp"));
    // Covers names with a suffix as well, which the check for the one fixed name above would miss.
    EXPECT_EQ(temporaries(root), std::set<std::string>{});
}

}  // namespace
}  // namespace skiv
