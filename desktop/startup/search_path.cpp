// The search path repair for a process started from the desktop.
#include "startup/search_path.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/constants.hpp"
#include "infra/process/process.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::desktop {
namespace {

// path_query_command prints this pair of markers and extract_path searches for it, so both sides
// must go on using the same constants.
constexpr std::string_view kBegin = "__skiv_search_path_begin__";
constexpr std::string_view kEnd = "__skiv_search_path_end__";

// The value is copied into a string at once, because the pointer from getenv may stop being valid
// when the environment changes, as it does in repair_search_path.
std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

}  // namespace

SearchPathEnv SearchPathEnv::from_process() {
    SearchPathEnv env;
    env.path = utf8_env("PATH");
    env.home = utf8_env("HOME");
    return env;
}

std::optional<std::filesystem::path> login_shell(const SearchPathEnv& env) {
    if (file_io::exists(env.shell)) return env.shell;
    return std::nullopt;
}

std::string_view path_query_command() {
    // The leading line feed ends whatever line a profile left open.
    static const std::string command =
        "printf '\\n%s\\n%s\\n%s\\n' '" + std::string(kBegin) + "' \"$PATH\" '" + std::string(kEnd) + "'";
    // The returned view stays valid after the call because the string behind it is static and
    // built only once.
    return command;
}

std::optional<std::string> extract_path(std::string_view out) {
    std::string begin_line = std::string(kBegin) + "\n";
    std::size_t at = 0;
    // The marker counts only as a whole line.
    for (;;) {
        // The search string ends in a line feed and the check below wants a line start before it,
        // so an echoed command line with the marker inside it is passed over and the search
        // resumes behind it.
        at = out.find(begin_line, at);
        if (at == std::string_view::npos) return std::nullopt;
        if (at == 0 || out[at - 1] == '\n') break;
        at += begin_line.size();
    }
    std::size_t from = at + begin_line.size();
    std::string end_line = "\n" + std::string(kEnd);
    // The search starts right after the begin line's own line feed. For an empty PATH the next
    // character is already the line feed before the end marker, so the result is an empty string,
    // not nullopt.
    std::size_t to = out.find(end_line, from);
    if (to == std::string_view::npos) return std::nullopt;
    return std::string(out.substr(from, to - from));
}

std::optional<std::string> query_login_shell(const std::filesystem::path& shell, const std::optional<std::string>& current,
                                             std::chrono::milliseconds limit) {
    proc::Command cmd;
    cmd.program = shell.string();
    cmd.args = {"-l", "-c", std::string(path_query_command())};

    boost::asio::io_context io;
    std::optional<Result<proc::Output>> ran;
    // If the coroutine throws, `ran` stays empty and counts as a failure below. Capturing it by
    // reference works because io.run() returns only once this handler has run.
    boost::asio::co_spawn(io, proc::run(std::move(cmd), limit), [&](std::exception_ptr e, Result<proc::Output> r) {
        if (!e) ran.emplace(std::move(r));
    });
    io.run();

    if (!ran || !ran->ok()) return std::nullopt;
    const proc::Output& out = ran->value();
    if (out.timed_out) {
        log::warn(kLogStartup, "login shell did not answer in time",
                  {{"shell", text::lossy_utf8(shell.native())}, {"limit_ms", std::to_string(limit.count())}});
        return std::nullopt;
    }
    if (!out.status.success()) return std::nullopt;
    auto value = extract_path(out.out);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    std::string trimmed(text::trim(*value));
    // An answer equal to the current PATH is reported like a failure, so repaired_search_path goes
    // on to the fallback list and the usual tool directories are still added.
    if (trimmed.empty() || (current && trimmed == *current)) return std::nullopt;
    return trimmed;
}

namespace {

// The entries of a PATH value, split at every ":"; an unset value has none.
std::vector<std::string> entries_of(const std::optional<std::string>& path) {
    std::vector<std::string> entries;
    if (!path) return entries;
    std::size_t i = 0;
    for (;;) {
        std::size_t colon = path->find(':', i);
        // Empty entries are kept: "/a::/b" gives "/a", "" and "/b", and a set but empty value
        // gives one empty entry.
        entries.push_back(path->substr(i, colon == std::string::npos ? std::string::npos : colon - i));
        if (colon == std::string::npos) break;
        i = colon + 1;
    }
    return entries;
}

// `entries`, then each of `extra` not among them yet, joined by ":".
std::string appended(std::vector<std::string> entries, const std::vector<std::string>& extra) {
    // Each addition is searched for too, so a repeat within `extra` goes in once, while repeats
    // already in `entries` stay.
    for (const std::string& e : extra)
        if (std::find(entries.begin(), entries.end(), e) == entries.end()) entries.push_back(e);
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) joined += ':';
        joined += entries[i];
    }
    return joined;
}

}  // namespace

std::string fallback_search_path(const std::optional<std::string>& current, std::string_view home) {
    std::string h(home);
    const std::vector<std::string> extra = {
        "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
        h + "/.cargo/bin",   h + "/Library/pnpm",  h + "/.local/bin",
        h + "/.nvm/versions/node/default/bin",
    };
    // With "/usr/bin:/usr/local/bin" as the current value, both keep their places, /usr/local/bin
    // is not repeated and the other six follow.
    return appended(entries_of(current), extra);
}

std::string with_current_entries(std::string_view answer, const std::optional<std::string>& current) {
    // An empty entry names no folder (it means whatever directory a child
    // runs in): never carried over into the shell's answer.
    std::vector<std::string> kept = entries_of(current);
    std::erase(kept, std::string());
    // The answer's order wins: "/a:/b" with a current "/b::/c" becomes "/a:/b:/c".
    return appended(entries_of(std::string(answer)), kept);
}

std::string repaired_search_path(const SearchPathEnv& env) {
    if (auto shell = login_shell(env)) {
        // No shell, a failed query and an unchanged answer all fall through to the fallback.
        if (auto answer = query_login_shell(*shell, env.path, env.limit)) return with_current_entries(*answer, env.path);
    }
    return fallback_search_path(env.path, env.home.value_or(""));
}

std::string with_first_entry(std::string_view path, std::string_view dir) {
    if (dir.empty() || dir.find(':') != std::string_view::npos) return std::string(path);
    // Joining with an empty path would leave a trailing ":", which is an empty entry.
    if (path.empty()) return std::string(dir);
    // The character after the prefix must end the entry: "/opt/app" is not first in
    // "/opt/app2:/bin", so it is still put in front.
    if (path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == ':')) return std::string(path);
    return std::string(dir) + ":" + std::string(path);
}

void repair_search_path() {
    std::string path = repaired_search_path(SearchPathEnv::from_process());
    std::error_code ec;
    // When the link can't be read, as on a system without /proc, PATH is still set, just without
    // this directory in front.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) path = with_first_entry(path, exe.parent_path().native());
    ::setenv("PATH", path.c_str(), 1);
    log::debug(kLogStartup, "search path set", {{"path", path}});
}

tmux::WindowCommand own_terminal_shell() {
    tmux::WindowCommand run;
    // PATH is read when this is called, so repair_search_path has to run first for the terminals
    // to get the repaired value.
    if (const char* path = std::getenv("PATH")) run.environment.push_back(std::string("PATH=") + path);
    run.command = "exec \"$SHELL\"";
    return run;
}

}  // namespace skiv::desktop
