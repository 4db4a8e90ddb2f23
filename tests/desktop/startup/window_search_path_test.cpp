// The search path of the real window, started on a virtual display as a
// user starts it from a shell whose PATH holds the agent program's folder
// that no profile names. Without /bin/zsh the window keeps that PATH (and
// appends the usual tool folders); it never takes another shell's profile
// PATH in its place.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window's own log line with the PATH it set; nullopt when it never came.
std::optional<std::string> window_search_path(ChildProcess& window) {
    const std::string marker = "search path set path=";
    for (;;) {
        auto line = window.read_line(60s);
        if (!line) return std::nullopt;
        if (auto at = line->find(marker); at != std::string::npos) return line->substr(at + marker.size());
    }
}

TEST(WindowSearchPath, ThePathTheWindowStartedWithIsKept) {
    if (fs::exists("/bin/zsh")) GTEST_SKIP() << "/bin/zsh is there: its answer is the search path";
    TempDir dir("skiv-window-path");
    const fs::path agents = dir.path() / "agents";
    fs::create_directories(agents);
    // A login shell whose profile sets a PATH without the agents' folder, as
    // bash's does on a fresh account.
    const fs::path login = dir.path() / "login-shell";
    std::ofstream(login) << "#!/bin/sh\nPATH=/usr/bin:/bin; export PATH\nexec /bin/sh -c \"$3\"\n";
    ::chmod(login.c_str(), 0755);

    const std::string started_with = agents.string() + ":/usr/bin:/bin";
    std::optional<std::string> path;
    for (int attempt = 0; attempt < 3 && !path; ++attempt) {
        SpawnSpec s;
        s.program = "xvfb-run";
        // The shell prints its process id, then becomes the window.
        s.args = {"-a", "sh", "-c", "echo $$; exec \"$0\"", SKIV_BINARY};
        s.cwd = dir.path();
        s.env = {{"PATH", started_with},
                 {"SHELL", login.string()},
                 {"HOME", dir.path().string()},
                 {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                 {"TMUX_TMPDIR", dir.path().string()},
                 {"WAYLAND_DISPLAY", ""},
                 {"SKIV_LOG", "skiv_app_lib::startup=debug"}};
        s.stderr_file = dir.path() / "stderr";
        ChildProcess run(s);
        // xvfb-run -a can lose a race for a display number: then try again.
        auto pid_line = run.read_line(60s);
        if (!pid_line || pid_line->empty()) continue;
        path = window_search_path(run);
        ::kill(std::stoi(*pid_line), SIGTERM);
        run.wait(30s);
        ASSERT_TRUE(path) << "no search path logged; stderr: " << run.stderr_text();
    }
    ASSERT_TRUE(path) << "the virtual display never started";
    const std::string exe_dir = fs::path(SKIV_BINARY).parent_path().string();
    EXPECT_EQ(*path, exe_dir + ":" + started_with + ":/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:" +
                         dir.path().string() + "/.cargo/bin:" + dir.path().string() + "/Library/pnpm:" +
                         dir.path().string() + "/.local/bin:" + dir.path().string() + "/.nvm/versions/node/default/bin");
}

}  // namespace
}  // namespace skiv::test
