// Every file the program reads, planted as a cloned repository or a stray
// program could leave it: a FIFO (an ordinary open waits for a writer for
// ever), a link to /dev/zero (a read that never ends), a directory, and a
// file above its reader's cap (sparse: no blocks on disk). Each reader
// answers at once with an error naming the file, reads none of it, and
// leaves it as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/load_config.hpp"
#include "desktop/desktop_fixture.hpp"
#include "domain/template.hpp"
#include "infra/git/env_files.hpp"
#include "infra/state/state_manager.hpp"
#include "startup/startup.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "util/file_io.hpp"
#include "workspaces/mcp_registration.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Planted { Fifo, LinkToDevZero, Directory, OverCap };

const char* name_of(Planted kind) {
    switch (kind) {
        case Planted::Fifo: return "a FIFO";
        case Planted::LinkToDevZero: return "a link to /dev/zero";
        case Planted::Directory: return "a directory";
        case Planted::OverCap: return "a file above the cap";
    }
    return "?";
}

void plant(const fs::path& file, Planted kind, std::uint64_t cap) {
    fs::create_directories(file.parent_path());
    fs::remove_all(file);
    switch (kind) {
        case Planted::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
        case Planted::LinkToDevZero: fs::create_symlink("/dev/zero", file); break;
        case Planted::Directory: fs::create_directory(file); break;
        case Planted::OverCap:
            write_text(file, "");
            fs::resize_file(file, cap + 1);
            break;
    }
}

// The reader's own words for what it found.
std::string refusal(Planted kind, const fs::path& file, std::uint64_t cap) {
    switch (kind) {
        case Planted::Fifo:
        case Planted::LinkToDevZero: return "Not a regular file: \"" + file.string() + "\"";
        case Planted::Directory: return "Is a directory (os error 21)";
        case Planted::OverCap:
            return "File too large: \"" + file.string() + "\" is " + std::to_string(cap + 1) + " bytes (limit " +
                   std::to_string(cap) + " bytes)";
    }
    return "?";
}

// What is at the path, so a reader that wrote over it shows.
std::string what_is_at(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return "nothing";
    return std::to_string(st.st_mode & S_IFMT) + " of " + std::to_string(st.st_size) + " bytes";
}

// `read` on a thread of its own. When it has not answered within the limit,
// the test fails, and a writer opened and closed on the FIFO lets it go.
std::optional<std::string> answer_of(const std::function<std::string()>& read, const fs::path& file) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = done->get_future();
    std::thread([done, read] { done->set_value(read()); }).detach();
    if (answer.wait_for(20s) == std::future_status::ready) return answer.get();
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    answer.wait_for(5s);
    return std::nullopt;
}

std::string error_of(const LogCapture& log, const std::string& message) {
    auto events = log.with_message(message);
    return events.empty() ? "no warning \"" + message + "\"" : events.front().field("error");
}

class ProgramFiles : public ::testing::Test {
protected:
    ProgramFiles() {
        root_ = home_.root() / "ws";
        write_workspace(root_, "skiv-ws");
        fs::create_directories(source_);
        fs::create_directories(worktree_);
    }

    DesktopHome home_;
    fs::path root_;
    fs::path source_ = home_.root() / "repo";
    fs::path worktree_ = home_.root() / "worktree";
};

TEST_F(ProgramFiles, EachReaderRefusesWhatIsNoRegularFileWithinItsCap) {
    const fs::path templates = root_ / ".skiv" / "templates";
    const std::vector<fs::path> template_dirs{templates};
    struct Reader {
        const char* name;
        fs::path file;
        std::uint64_t cap;
        // What the program made of the file: an error text, or what it did.
        std::function<std::string()> read;
        // What it should make of it, given the reader's refusal.
        std::function<std::string(Planted, const std::string&)> expected;
    };
    auto io = [](Planted, const std::string& why) { return "IO error: " + why; };
    const Reader readers[] = {
        {"state file", root_ / ".skiv" / "workspace.json", kMaxStateFileBytes,
         [&] {
             auto r = StateManager(root_).load_snapshot();
             return r.ok() ? std::string("loaded") : r.error().text();
         },
         io},
        {"global settings", home_.home() / ".config" / "skiv" / "config.toml", file_io::kMaxSmallFileBytes,
         [&] {
             auto r = load_config(std::nullopt);
             return r.ok() ? std::string("loaded") : r.error().text();
         },
         [](Planted, const std::string& why) { return "Config error: Failed to read global config: " + why; }},
        {"workspace settings", root_ / ".skiv" / "config.toml", file_io::kMaxSmallFileBytes,
         [&] {
             auto r = load_config(root_);
             return r.ok() ? std::string("loaded") : r.error().text();
         },
         [](Planted, const std::string& why) { return "Config error: Failed to read workspace config: " + why; }},
        {"template by name", templates / "mine.md", file_io::kMaxSmallFileBytes,
         [&] {
             auto r = AgentTemplate::load("mine", template_dirs);
             return r.ok() ? std::string("loaded") : r.error().text();
         },
         [](Planted, const std::string& why) { return "Template error: Failed to read template: " + why; }},
        // A template that cannot be read is left out of the list.
        {"templates listed", templates / "planner.md", file_io::kMaxSmallFileBytes,
         [&] {
             std::string names;
             for (const auto& t : AgentTemplate::load_all(template_dirs)) names += t.name + " ";
             return names;
         },
         [](Planted, const std::string&) { return std::string("planner implementer reviewer tester refactorer "); }},
        // A link leading out of the workspace is not even read.
        {".mcp.json", root_ / ".mcp.json", file_io::kMaxSmallFileBytes,
         [&] {
             LogCapture log;
             desktop::ensure_mcp_json(root_);
             auto events = log.events();
             if (events.empty()) return std::string("no warning");
             const LoggedEvent& e = events.front();
             return e.message + " (" + e.field("error") + ")";
         },
         [&](Planted kind, const std::string& why) {
             if (kind == Planted::LinkToDevZero)
                 return "leaving .mcp.json untouched: it leads outside the workspace (IO error: \"" +
                        (root_ / ".mcp.json").string() + "\" leads outside the workspace, to \"/dev/zero\")";
             return "leaving .mcp.json untouched: cannot read it (IO error: " + why + ")";
         }},
        {"tabs file", home_.tabs_file(), file_io::kMaxSmallFileBytes,
         [&] {
             LogCapture log;
             AsyncLocked<desktop::WorkspaceRegistry> registry;
             desktop::restore_workspaces(registry, desktop::tabs_file());
             return error_of(log, "tabs file not restored");
         },
         io},
        // The directory listing passes over what is no regular file; one
        // above the cap is not copied.
        {"env file", source_ / ".env", file_io::kMaxSmallFileBytes,
         [&] {
             LogCapture log;
             auto copied = run_sync(git::copy_env_files(source_, worktree_));
             std::string out = copied.ok() ? std::to_string(copied->size()) + " copied" : copied.error().text();
             if (!log.with_message("failed to copy env file").empty())
                 out += ", " + error_of(log, "failed to copy env file");
             return out;
         },
         [](Planted kind, const std::string& why) {
             return kind == Planted::OverCap ? "0 copied, IO error: " + why : std::string("0 copied");
         }},
    };
    for (const Reader& r : readers) {
        for (Planted kind : {Planted::Fifo, Planted::LinkToDevZero, Planted::Directory, Planted::OverCap}) {
            SCOPED_TRACE(std::string(r.name) + " as " + name_of(kind));
            plant(r.file, kind, r.cap);
            const std::string before = what_is_at(r.file);
            auto answer = answer_of(r.read, r.file);
            ASSERT_TRUE(answer.has_value()) << "no answer: the reader waits on the file";
            EXPECT_EQ(*answer, r.expected(kind, refusal(kind, r.file, r.cap)));
            EXPECT_EQ(what_is_at(r.file), before);
            fs::remove_all(r.file);
        }
    }
}

}  // namespace
}  // namespace skiv::test
