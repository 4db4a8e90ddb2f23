// The scratch and split terminals, and the pane queries.
#include "terminals/pane_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "commands/sessions.hpp"
#include "common/constants.hpp"
#include "infra/tmux/controller.hpp"
#include "infra/tmux/format.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "startup/search_path.hpp"
#include "terminals/terminal_io.hpp"
#include "util/text.hpp"
#include "workspaces/holders.hpp"
#include "workspaces/state_event.hpp"

namespace skiv::desktop::commands {

namespace {

using Json = nlohmann::ordered_json;

// Shared by creating and closing: splits are opened as windows of this session, and closing kills
// a window only when tmux reports it in a session of exactly this name.
constexpr std::string_view kSplitsSession = "skiv-splits";

// Keeps the text alone: whatever kind `e` had, the result is an "other" error, so callers cannot
// tell the causes apart except by reading.
SkivError with_prefix(std::string_view prefix, const SkivError& e) {
    return SkivError::other(std::string(prefix) + e.text());
}

std::string decoded(const std::string& bytes) { return text::lossy_utf8(bytes); }

// A scratch shell starts in an existing directory named in full: tmux would
// start it in this program's own working directory otherwise.
Result<void> check_working_dir(const std::string& dir) {
    // Tested before stat, which would resolve a relative path against this program's own directory
    // and could find one there. An empty path is not absolute and ends here too.
    if (!std::filesystem::path(dir).is_absolute())
        return SkivError::other("Invalid working directory: not an absolute path: " + decoded(dir));
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes. A path that is missing or
    // cannot be reached gets the same answer as a plain file.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return SkivError::other("Invalid working directory: not a directory: " + decoded(dir));
    return {};
}

// Empty output gives an empty string, which the caller takes as "no pane". The line is copied
// because text::lines yields views into `out`, at the call a temporary.
std::string first_line(const std::string& out) {
    auto all = text::lines(out);
    return all.empty() ? std::string() : std::string(all.front());
}

}  // namespace

// ---- scratch terminals ----

Reply create_scratch_terminal(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    std::string dir = args.text("workingDir");
    // Comes before the lookup, so a bad directory is refused even when the workspace already has a
    // scratch pane.
    SKIV_CO_TRY_VOID(check_working_dir(dir));
    {
        // Locked only for the lookup and let go before tmux is asked, so a slow tmux does not hold
        // up other users of the map. A remembered pane is answered as recorded, without a call to
        // tmux.
        auto scratch = co_await holders->scratch_panes->lock();
        auto it = scratch->panes.find(id);
        if (it != scratch->panes.end()) co_return json_text(Json(it->second.pane_id));
    }
    const std::string window = scratch_window_name(id);
    const std::string target = scratch_target(window);
    TmuxController tmux;
    // The window can exist in tmux while the map has no entry for it. Its pane is then taken over,
    // and `dir` plays no part; session and window are made only when this query fails.
    auto pane = co_await tmux.first_pane_id(target);
    if (!pane.ok()) {
        std::string session(kScratchSession);
        auto made = co_await tmux.ensure_session(session);
        if (!made.ok()) co_return with_prefix("Failed to create scratch session: ", made.error());
        auto created = co_await tmux.create_window(session, window, dir, own_terminal_shell());
        if (!created.ok()) co_return with_prefix("Failed to create scratch window: ", created.error());
        pane = co_await tmux.first_pane_id(target);
        if (!pane.ok()) co_return with_prefix("Failed to get pane ID: ", pane.error());
    }
    // The lock was free during the tmux calls, so another call may have stored an entry for this
    // workspace meanwhile; insert_or_assign replaces it instead of keeping the older one.
    auto scratch = co_await holders->scratch_panes->lock();
    scratch->panes.insert_or_assign(id, ScratchPane{window, *pane});
    co_return json_text(Json(*pane));
}

namespace {

bool has_main(const WorkspaceState& state) {
    return std::any_of(state.sessions.begin(), state.sessions.end(), [](const Session& s) { return s.is_main; });
}

}  // namespace

// Turns the workspace's scratch window into its main one in three steps: tmux first, then the
// stored state, then the scratch map. Each step takes its own lock and lets it go before the next,
// so what a later step needs is copied out.
Reply promote_scratch_terminal(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    std::optional<ScratchPane> entry;
    {
        // The entry is copied, not removed: it stays in the map until the end.
        auto scratch = co_await holders->scratch_panes->lock();
        auto it = scratch->panes.find(id);
        if (it != scratch->panes.end()) entry = it->second;
    }
    if (!entry) co_return SkivError::other("No scratch terminal for this workspace");

    std::string session_name, default_branch;
    std::filesystem::path root;
    {
        // `ws` is used only under the registry lock; the fields needed for the tmux work and the
        // new session record are copied out of the block.
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * ws, get_entry_inner(*registry, id));
        SKIV_CO_TRY(WorkspaceState state, ws->state.load());
        session_name = state.tmux_session_name;
        default_branch = state.workspace.default_branch;
        root = state.workspace.root;
    }

    std::string window;
    {
        // The main-window repair of state polling takes the same turn, so the
        // two never both make a main window; the registry stays free.
        auto turn_lock = main_window_turn(session_name);
        // `turn_lock` must be declared before the guard: locals go in reverse order, so the guard
        // lets go while the lock it holds still exists.
        AsyncLock::Guard turn = co_await turn_lock->lock();
        TmuxController tmux;
        SKIV_CO_TRY(std::string moved, co_await make_scratch_window_main(tmux, session_name, entry->window_name,
                                                                          entry->pane_id));
        window = std::move(moved);
    }

    {
        // Through the state lock, without the registry: a writer between our
        // load and save keeps its change, and of two promotions only the
        // first adds a main.
        SKIV_CO_TRY(std::filesystem::path ws_root, co_await workspace_root(holders, id));
        // Runs on the state the update hands it, which may be newer than the snapshot below, hence
        // the second look for a main. The captured locals must live until the update has been
        // awaited. The new session goes to the front of the list.
        auto add_main = [&](WorkspaceState& fresh) -> Result<void> {
            if (has_main(fresh)) return {};
            Session main = Session::create("main", default_branch, root, window);
            main.is_main = true;
            fresh.sessions.insert(fresh.sessions.begin(), std::move(main));
            return {};
        };
        const StateManager store(ws_root);
        // The snapshot only spares an update when a main is already recorded; the deciding test is
        // the one inside add_main.
        SKIV_CO_TRY(WorkspaceState current, store.load_snapshot());
        if (!has_main(current)) SKIV_CO_TRY_VOID(co_await store.update_async(add_main));

        // Loaded again instead of reusing `current`, which was read before the update and may lack
        // the new main session.
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * ws, get_entry_inner(*registry, id));
        SKIV_CO_TRY(WorkspaceState state, ws->state.load());
        emit_workspace_state(holders->app, id, state);
    }
    // Dropped last: each failure above returns with the entry still in place, so the promotion can
    // be called again.
    auto scratch = co_await holders->scratch_panes->lock();
    scratch->panes.erase(id);
    co_return std::string(kNull);
}

Reply destroy_scratch_terminal(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    co_await scratch_teardown(*holders, id);
    co_return std::string(kNull);
}

// ---- split terminals ----

Reply create_terminal_split(std::shared_ptr<Holders>, Args args) {
    std::string source = args.text("sourcePaneId");
    // tmux also matches a -t target against names and patterns, so the text must have the form of
    // a pane id before it is used as one.
    SKIV_CO_TRY_VOID(pty_bridge::check_pane_id(source));
    std::vector<std::string> ask{"display-message", "-t", source, "-p", "#{pane_current_path}"};
    auto cwd = co_await tmux::run_tmux_once(std::move(ask));
    // Two failures are told apart here and below: tmux could not be run at all, which has a
    // message of its own, or it ran and exited with an error, which it explains on stderr.
    if (!cwd.ok()) co_return SkivError::other("Failed to get pane cwd: " + cwd.error().message());
    if (!cwd->status.success()) co_return SkivError::other("Failed to query pane: " + decoded(cwd->err));
    const std::string dir = text::trimmed(decoded(cwd->out));

    // Read without a check because the name is a constant; get_session_pane, which builds its
    // target from a stored name, checks it.
    const std::string session = *tmux::session_target(kSplitsSession);
    const std::vector<std::string> shell = own_terminal_shell().words();
    std::vector<std::string> has{"has-session", "-t", session};
    auto exists = co_await tmux::run_tmux_once(std::move(has));
    // Any other outcome, be it no server, no such session or a failed run, leads to new-session,
    // whose own error is then the one reported.
    if (exists.ok() && exists->status.success()) {
        // tmux expands formats in -c, so a directory called "a#{b}" would be altered without the
        // escape. -d leaves the session's current window as it is, and -P with -F prints the new
        // pane's id, so no second query is needed.
        std::vector<std::string> add{"new-window", "-t", session, "-c", tmux::escape_format(dir), "-d", "-P", "-F",
                                     "#{pane_id}"};
        // Each word stays an argument of its own; tmux runs a command given as several arguments
        // directly, without a shell parsing it again.
        add.insert(add.end(), shell.begin(), shell.end());
        auto made = co_await tmux::run_tmux_once(std::move(add));
        if (!made.ok()) co_return SkivError::other("Failed to create split pane: " + made.error().message());
        if (!made->status.success()) co_return SkivError::other("Failed to create split pane: " + decoded(made->err));
        co_return json_text(Json(text::trimmed(decoded(made->out))));
    }
    std::vector<std::string> create{"new-session", "-d", "-s", std::string(kSplitsSession), "-c",
                                    tmux::escape_format(dir)};
    create.insert(create.end(), shell.begin(), shell.end());
    auto made = co_await tmux::run_tmux_once(std::move(create));
    if (!made.ok()) co_return SkivError::other("Failed to create splits session: " + made.error().message());
    if (!made->status.success())
        co_return SkivError::other("Failed to create splits session: " + decoded(made->err));
    // Without -s or -a this lists one window, the session's current one, which in a session just
    // created is the window made with it.
    std::vector<std::string> list{"list-panes", "-t", session, "-F", "#{pane_id}"};
    auto listed = co_await tmux::run_tmux_once(std::move(list));
    if (!listed.ok()) co_return SkivError::other("Failed to list panes: " + listed.error().message());
    // The exit status needs no test of its own: a failed listing that prints nothing ends at the
    // empty check below.
    std::string pane = text::trimmed(first_line(decoded(listed->out)));
    if (pane.empty()) co_return SkivError::other("Failed to get pane ID from new session");
    co_return json_text(Json(pane));
}

// Closes the whole window that holds the pane. Null is the answer both when it was killed and when
// there was nothing to kill; errors are kept for a malformed id and a tmux that could not be run.
Reply close_terminal_split(std::shared_ptr<Holders>, Args args) {
    std::string pane = args.text("paneId");
    SKIV_CO_TRY_VOID(pty_bridge::check_pane_id(pane));
    // Both words come from one query, so they describe the same moment. A tab parts them because a
    // session name may contain spaces.
    std::vector<std::string> ask{"display-message", "-t", pane, "-p", "#{session_name}\t#{window_id}"};
    auto where = co_await tmux::run_tmux_once(std::move(ask));
    if (!where.ok()) co_return SkivError::other("Failed to query pane: " + where.error().message());
    if (!where->status.success()) co_return std::string(kNull);
    std::string answer = text::trimmed(decoded(where->out));
    auto tab = answer.find('\t');
    // Exactly one tab is accepted. For "skiv-splits\t@5" the tab is at 11, which gives the session
    // "skiv-splits" and the window "@5".
    if (tab == std::string::npos || answer.find('\t', tab + 1) != std::string::npos) co_return std::string(kNull);
    std::string session = answer.substr(0, tab), window = answer.substr(tab + 1);
    // A pane living in any other session is left alone, so this command cannot close a workspace's
    // own window.
    if (session != kSplitsSession || !tmux::is_window_id(window)) co_return std::string(kNull);
    std::vector<std::string> kill{"kill-window", "-t", *tmux::session_target(kSplitsSession) + window};
    // The outcome is dropped on purpose: the window may have closed by itself since the query, and
    // the caller gets null either way.
    auto killed = co_await tmux::run_tmux_once(std::move(kill));
    (void)killed;
    co_return std::string(kNull);
}

// ---- pane queries ----

Reply verify_panes(std::shared_ptr<Holders>, Args args) {
    std::vector<std::string> ids = args.texts("paneIds");
    std::vector<std::string> list{"list-panes", "-a", "-F", "#{pane_id}"};
    auto listed = co_await tmux::run_tmux_once(std::move(list));
    // Only a tmux that could not be run is an error. The exit status is not looked at: with no
    // server the listing is empty, and so is the reply.
    if (!listed.ok()) co_return SkivError::other(listed.error().message());
    std::set<std::string, std::less<>> alive;
    // Named because the lines below are views into it.
    const std::string listing = decoded(listed->out);
    for (std::string_view line : text::lines(listing)) alive.emplace(text::trim(line));
    // Made an array at once, since a default Json would be written as null when no pane is alive.
    // The order and repeats of the request are kept: asked for %1, %9, %1 with %1 and %2 alive,
    // the reply is %1, %1.
    Json out = Json::array();
    for (const std::string& id : ids)
        if (alive.count(id)) out.push_back(id);
    co_return json_text(out);
}

Reply get_session_pane(std::shared_ptr<Holders> holders, Args args) {
    std::string id = args.text("workspaceId");
    std::string name = args.text("sessionName");
    WorkspaceState state;
    {
        // tmux is asked after the registry is let go.
        auto registry = co_await holders->workspaces->lock();
        SKIV_CO_TRY(WorkspaceEntry * ws, get_entry_inner(*registry, id));
        SKIV_CO_TRY(WorkspaceState loaded, ws->state.load_snapshot());
        state = std::move(loaded);
    }
    // The first session of that name counts; an unknown name is answered with null, not an error.
    auto session = std::find_if(state.sessions.begin(), state.sessions.end(),
                                [&](const Session& s) { return s.name == name; });
    if (session == state.sessions.end()) co_return std::string(kNull);
    // Exactly the recorded session and window: a malformed record names nothing.
    auto s = tmux::session_target(state.tmux_session_name);
    auto w = tmux::window_target(session->tmux_window);
    if (!s.ok() || !w.ok()) co_return std::string(kNull);
    std::vector<std::string> list{"list-panes", "-t", *s + *w, "-F", "#{pane_id}"};
    auto listed = co_await tmux::run_tmux_once(std::move(list));
    if (!listed.ok()) co_return SkivError::other("tmux list-panes failed: " + listed.error().message());
    // A recorded window that tmux no longer has is an ordinary case, so the answer is null; only a
    // failure to run tmux is an error.
    if (!listed->status.success()) co_return std::string(kNull);
    const std::string listing = decoded(listed->out);
    auto lines = text::lines(listing);
    if (lines.empty()) co_return std::string(kNull);
    co_return json_text(Json(text::trimmed(lines.front())));
}

// The first pane tmux lists over all its sessions, whichever workspace it belongs to. Unlike
// verify_panes, a failed exit and an empty list are both errors here, because there is no pane to
// name.
Reply get_default_pane(std::shared_ptr<Holders>, Args) {
    std::vector<std::string> list{"list-panes", "-a", "-F", "#{pane_id}"};
    auto listed = co_await tmux::run_tmux_once(std::move(list));
    if (!listed.ok()) co_return SkivError::other("Failed to list tmux panes: " + listed.error().message());
    if (!listed->status.success()) co_return SkivError::other("No tmux sessions found: " + decoded(listed->err));
    const std::string listing = decoded(listed->out);
    auto lines = text::lines(listing);
    if (lines.empty()) co_return SkivError::other("No tmux panes available");
    co_return json_text(Json(text::trimmed(lines.front())));
}

}  // namespace skiv::desktop::commands
