// The window-state file is read at every start: whatever is found there, the
// window opens, at its default place when the file cannot be used.

#include "window/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/file_io.hpp"

namespace skiv::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowState, AFileThatIsNoRegularFileWithinItsCapIsPassedOver) {
    test::TempDir dir;
    // GLib takes the directory once per process, at the first call.
    test::ScopedEnv env("XDG_CONFIG_HOME", dir.path().string());
    const fs::path file = window_state_file();
    ASSERT_EQ(file, dir.path() / "skiv" / ".window-state.json");

    save_geometry("main", Geometry{10, 20, 900, 700, true});
    auto saved = load_geometry("main");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->width, 900);
    EXPECT_TRUE(saved->maximized);

    using Plant = void (*)(const fs::path&);
    const std::pair<const char*, Plant> planted[] = {
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }},
        {"a file above the cap",
         [](const fs::path& f) {
             std::ofstream(f) << "{}";
             fs::resize_file(f, file_io::kMaxSmallFileBytes + 1);
         }},
    };
    for (const auto& [name, plant] : planted) {
        SCOPED_TRACE(name);
        fs::remove_all(file);
        plant(file);
        auto done = std::make_shared<std::promise<std::optional<Geometry>>>();
        auto answer = done->get_future();
        std::thread([done] { done->set_value(load_geometry("main")); }).detach();
        const bool answered = answer.wait_for(20s) == std::future_status::ready;
        if (!answered) {
            // Let a reader waiting on the FIFO go before failing.
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            answer.wait_for(5s);
        }
        ASSERT_TRUE(answered) << "no answer: the reader waits on the file";
        EXPECT_FALSE(answer.get().has_value());
    }
}

}  // namespace
}  // namespace skiv::window
