#pragma once
// Repairing PATH for a process started from the desktop, which inherits a
// bare search path: ask the user's login shell for its PATH, else append a
// fixed list of usual tool directories. No entry of the PATH the process
// started with is ever lost: a program found from the shell it was started
// in is found from the window too.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/tmux/controller.hpp"

namespace skiv::desktop {

// What the repair reads; from_process() for the real one, or built by hand.
struct SearchPathEnv {
    std::optional<std::string> path;  // PATH; nullopt when unset or not UTF-8
    std::optional<std::string> home;  // HOME; nullopt when unset or not UTF-8
    std::filesystem::path shell = "/bin/zsh";  // the login shell asked, when it exists
    // A login shell still running after this counts as failed.
    std::chrono::milliseconds limit{5000};

    static SearchPathEnv from_process();
};

// The shell to ask, when it exists: /bin/zsh only. Without it the current
// PATH is kept and the fallback entries appended (another shell's profile
// would set PATH anew, dropping entries the window was started with).
std::optional<std::filesystem::path> login_shell(const SearchPathEnv& env);

// The command given to the shell after "-l -c": prints PATH on a line of its
// own between two marker lines, so that a banner or anything a profile
// prints never becomes PATH.
std::string_view path_query_command();

// The text between the marker lines of the shell's output, or nullopt when
// they are not there.
std::optional<std::string> extract_path(std::string_view shell_output);

// Runs `shell` -l -c path_query_command() (standard input empty) and waits at
// most `limit`. The trimmed PATH it printed when the shell exited with 0 and
// printed a UTF-8 value that is not empty and differs from `current`.
// Blocks the calling thread; for start-up, before any event loop.
std::optional<std::string> query_login_shell(const std::filesystem::path& shell, const std::optional<std::string>& current,
                                             std::chrono::milliseconds limit);

// The current entries, then each of /opt/homebrew/bin, /opt/homebrew/sbin,
// /usr/local/bin, {home}/.cargo/bin, {home}/Library/pnpm, {home}/.local/bin
// and {home}/.nvm/versions/node/default/bin not already there; joined by ":".
std::string fallback_search_path(const std::optional<std::string>& current, std::string_view home);

// The entries of `answer`, then those of `current` it lacks, in their order
// (an empty entry of `current` is not carried over).
std::string with_current_entries(std::string_view answer, const std::optional<std::string>& current);

// The login shell's answer with the current entries it lacks, else the fallback.
std::string repaired_search_path(const SearchPathEnv& env);

// `path` with `dir` as its first entry; unchanged when `dir` is first
// already, empty, or holds a ":" (it cannot be an entry).
std::string with_first_entry(std::string_view path, std::string_view dir);

// Sets PATH to repaired_search_path(SearchPathEnv::from_process()), with the
// running executable's directory first, so that `skiv` in the window's own
// terminals is this one.
void repair_search_path();

// How the window's own terminals (scratch and split terminals) start: the
// user's shell (tmux's default-shell), interactive but not as a login shell,
// whose profile would set PATH anew, with this process's PATH.
tmux::WindowCommand own_terminal_shell();

}  // namespace skiv::desktop
