// The desktop mode's start-up steps that need no window.
#include "startup/startup.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/constants.hpp"
#include "infra/git/repo.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "util/file_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "workspaces/tabs_file.hpp"

namespace skiv::desktop {
namespace {

// Each tmux command of the pass: run once, outcome ignored except for the
// session listing.
boost::asio::awaitable<Result<proc::Output>> tmux_once(std::vector<std::string> args) {
    co_return co_await tmux::run_tmux_once(std::move(args));
}

}  // namespace

// Tabs are added in the file's order. A folder that no longer exists is skipped silently and one
// that cannot be added is logged; neither stops the rest.
void restore_tabs(WorkspaceRegistry& registry, std::string_view tabs_text) {
    auto file = parse_tabs_file(tabs_text);
    if (!file) {
        log::warn(kLogStartup, "tabs file not restored: unknown form");
        return;
    }
    for (const std::string& path : file->tabs) {
        if (!file_io::exists(path)) continue;
        auto added = registry.add_workspace(path);
        if (!added.ok())
            log::warn(kLogStartup, "tab not restored", {{"path", path}, {"error", added.error().text()}});
    }
    if (file->active) registry.activate(*file->active);
    // Covers a file that names no active tab, or one that did not become active: the first tab is
    // taken, if there is one.
    if (!registry.active && !registry.tab_order.empty()) registry.activate(registry.tab_order.front());
}

void open_start_workspace(WorkspaceRegistry& registry, const std::filesystem::path& cwd) {
    std::optional<std::filesystem::path> root;
    // The repository root comes before the directory itself: started in /w/app/src with
    // /w/app/.skiv present, /w/app is opened. Without a match in either place no tab is added.
    if (auto repo = git::find_repo_root(cwd); repo.ok() && file_io::exists(*repo / ".skiv")) root = *repo;
    else if (file_io::exists(cwd / ".skiv")) root = cwd;
    if (!root) return;
    auto added = registry.add_workspace(root->string());
    // This runs after restore_tabs, so the start directory's workspace takes over from the
    // restored active tab.
    if (added.ok()) registry.activate(*added);
}

void restore_workspaces(AsyncLocked<WorkspaceRegistry>& registry, const std::filesystem::path& tabs_path) {
    auto text = file_io::read_regular_text(tabs_path, text::lossy_utf8(tabs_path.native()), file_io::kMaxSmallFileBytes);
    if (!text.ok()) {
        log::warn(kLogStartup, "tabs file not restored", {{"error", text.error().text()}});
    } else if (*text) {
        // The tabs are restored before tabs_path is set below, so that a partly restored list is
        // not written over the file. This lock's scope ends with the branch, before the registry
        // is locked again.
        auto locked = registry.lock_blocking();
        restore_tabs(*locked, **text);
    }
    auto locked = registry.lock_blocking();
    // From here on every change is written back, the start directory's tab
    // included.
    locked->tabs_path = tabs_path;
    std::error_code ec;
    // The error_code form does not throw when the start directory has been deleted; the restored
    // tabs then simply stay as they are.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    open_start_workspace(*locked, cwd);
}

// The global options come first, as defaults for sessions without a value of their own; the loop
// then sets both options on each running "skiv-" session, where an own value would override the
// global one.
boost::asio::awaitable<void> configure_tmux_scrollback() {
    // (argument vectors named first: g++ 12 mishandles braced temporaries
    // inside co_await)
    std::vector<std::string> history{"set-option", "-g", "history-limit", "50000"};
    (void)co_await tmux_once(std::move(history));
    std::vector<std::string> alternate{"set-window-option", "-g", "alternate-screen", "off"};
    (void)co_await tmux_once(std::move(alternate));
    std::vector<std::string> list{"list-sessions", "-F", "#{session_name}"};
    auto listed = co_await tmux_once(std::move(list));
    // Also the way out when no tmux server is running and there are no sessions to list.
    if (!listed.ok() || !listed->status.success()) co_return;

    // Kept in a named string because the lines below are views into it.
    std::string names = text::lossy_utf8(listed->out);
    for (std::string_view line : text::lines(names)) {
        if (!line.starts_with("skiv-")) continue;
        auto target = tmux::session_target(line);
        if (!target.ok()) continue;
        std::vector<std::string> session_history{"set-option", "-t", *target, "history-limit", "50000"};
        (void)co_await tmux_once(std::move(session_history));
        std::vector<std::string> session_alternate{"set-window-option", "-t", *target, "alternate-screen", "off"};
        (void)co_await tmux_once(std::move(session_alternate));
    }
}

}  // namespace skiv::desktop
