// The executable's entry: the tool server with --mcp, `skiv init` with "init"
// first, else the desktop mode.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/init/init_workspace.hpp"
#include "infra/claude/headless_runner.hpp"
#include "infra/git/repo.hpp"
#include "mcp/server.hpp"
#include "util/path.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The argument after the first "--workspace" without "." components or a
// trailing separator (a relative one stays relative); else discovery from
// the current directory: the enclosing repository's root if it holds .skiv,
// else the current directory if it does.
std::optional<fs::path> workspace_root(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--workspace") continue;
        // Worktrees go beside the root: "/x/demo/." must mean /x/demo, not a
        // directory inside it.
        if (i + 1 < args.size()) return skiv::paths::without_dots(args[i + 1]);
        break;
    }
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    if (auto repo = skiv::git::find_repo_root(cwd); repo && path_exists(*repo / ".skiv")) return *repo;
    if (path_exists(cwd / ".skiv")) return cwd;
    return std::nullopt;
}

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Serves until standard input closes; answers the process's exit status.
asio::awaitable<int> run_mcp_server(std::optional<fs::path> root) {
    if (!root) {
        write_stderr("No workspace found. Use --workspace <path> or run from a git repo with .skiv/ initialized.\n");
        co_return 1;
    }
    auto served = co_await skiv::mcp::run(std::move(*root));
    if (!served) {
        write_stderr("MCP server error: " + served.error().text() + "\n");
        co_return 1;
    }
    co_return 0;
}

int run_tool_server(const std::vector<std::string>& args) {
    std::optional<fs::path> root = workspace_root(args);

    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        write_stderr(std::string("failed to create the asynchronous runtime: ") + e.what() + "\n");
        return 101;
    }

    int status = 1;
    asio::co_spawn(*io, run_mcp_server(std::move(root)), [&](std::exception_ptr failure, int result) {
        status = result;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                write_stderr(std::string("MCP server error: ") + e.what() + "\n");
            } catch (...) {
                write_stderr("MCP server error: unknown failure\n");
            }
            status = 1;
        }
        // Tasks that tool handlers left running end with the server.
        io->stop();
    });
    io->run();
    return status;
}

constexpr std::string_view kInitUsage =
    "Usage: skiv init [DIR]\n"
    "Makes DIR (default: the current directory) a workspace: writes DIR/.skiv/workspace.json, or that of the\n"
    "git repository holding DIR. A directory in no repository becomes a workspace of the repositories it holds.\n";

// `skiv init [DIR]`: 0 when the workspace was made, 1 when refused, 2 for
// arguments it does not take.
int run_init(const std::vector<std::string>& args) {
    if (args.size() > 3 || (args.size() == 3 && (args[2] == "--help" || args[2] == "-h"))) {
        bool help = args.size() == 3;
        std::fputs(std::string(kInitUsage).c_str(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    fs::path dir = args.size() == 3 ? fs::path(args[2]) : fs::path(".");
    std::optional<skiv::Result<skiv::commands::init::Made>> made;
    asio::io_context io(1);
    asio::co_spawn(io, skiv::commands::init::init_workspace(dir),
                   [&](std::exception_ptr failure, skiv::Result<skiv::commands::init::Made> result) {
                       if (failure) made.emplace(skiv::SkivError::other("skiv init failed"));
                       else made.emplace(std::move(result));
                   });
    io.run();
    if (!made || !made->ok()) {
        write_stderr("skiv init: " + (made ? made->error().text() : std::string("did not finish")) + "\n");
        return 1;
    }
    std::string report = skiv::commands::init::report(**made);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 0;
}

constexpr std::string_view kUsage =
    "Usage: skiv                          open the desktop window (needs a display)\n"
    "       skiv init [DIR]               make DIR (default: the current directory) a workspace\n"
    "       skiv --mcp [--workspace DIR]  serve the tool server on standard input and output\n"
    "       skiv --help                   show this text\n"
    "The window opens the workspace of the directory it starts in, beside the tabs of its last run.\n"
    "SKIV_LOG sets the window's log filter (default: skiv_app_lib=info,skiv=info).\n";

// Options the toolkit reads itself; those of the first list take a value,
// as "--name value" or "--name=value".
constexpr std::string_view kToolkitValueOptions[] = {"--display", "--class",      "--name",        "--gtk-module",
                                                     "--gtk-debug", "--gtk-no-debug", "--gdk-debug", "--gdk-no-debug"};
constexpr std::string_view kToolkitFlags[] = {"--g-fatal-warnings"};
// What the window journeys pass to switch on automation (with its variable).
constexpr std::string_view kAutomationFlag = "--automation";

// The window's arguments: nothing to open it, else the process's exit status
// after the usage (--help) or a complaint about what it does not know.
std::optional<int> refuse_window_arguments(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if (arg == kAutomationFlag) continue;
        if (std::find(std::begin(kToolkitFlags), std::end(kToolkitFlags), arg) != std::end(kToolkitFlags)) continue;
        bool known = false;
        for (std::string_view option : kToolkitValueOptions) {
            if (arg == option && i + 1 < args.size()) {
                ++i;
                known = true;
            } else if (arg.size() > option.size() && arg.starts_with(option) && arg[option.size()] == '=') {
                known = true;
            }
            if (known) break;
        }
        if (known) continue;
        write_stderr(std::string(arg.starts_with("-") ? "skiv: unknown option: " : "skiv: unexpected argument: ") + arg +
                     "\n" + std::string(kUsage));
        return 2;
    }
    return std::nullopt;
}

// The desktop mode lives in libskiv_desktop.so next to the executable, so that
// the tool server's start-up never loads GTK or WebKit.
int run_desktop(int argc, char** argv) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = ec ? fs::path(argv[0]).parent_path() : exe.parent_path();
    fs::path library = dir / "libskiv_desktop.so";
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        write_stderr(std::string("skiv: cannot load the desktop window: ") + (why ? why : library.string()) + "\n");
        return 1;
    }
    using Entry = int (*)(int, char**);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "skiv_desktop_main"));
    if (!entry) {
        write_stderr("skiv: " + library.string() + " has no entry skiv_desktop_main\n");
        return 1;
    }
    return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe must fail with an error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A headless run's marker proves a process to be that run before it is
    // signalled; started from inside a run, we must not hand it on to the
    // tmux servers, git and shells we start.
    ::unsetenv(std::string(skiv::claude::kAgentIdVariable).c_str());

    std::vector<std::string> args(argv, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--mcp") return run_tool_server(args);
    }
    if (args.size() > 1 && args[1] == "init") return run_init(args);
    // Before the window library loads: neither usage nor a mistyped option
    // may open a window.
    if (auto status = refuse_window_arguments(args)) return *status;
    return run_desktop(argc, argv);
}
