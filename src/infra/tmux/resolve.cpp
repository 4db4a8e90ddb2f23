/*
 * Turns recorded ids and plain names into targets that still point at the right tmux object. A
 * recorded id is checked by having tmux print the id, session and window name it resolves to, and
 * comparing that text with what the record says. session_window falls back to a search by exact
 * window name when the check fails, while agent_pane answers with none. recorded_window does not
 * check an id; it only searches when given a name.
 */
#include "infra/tmux/resolve.hpp"

#include <utility>
#include <vector>

#include "infra/tmux/controller.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"

namespace skiv::tmux {

namespace asio = boost::asio;

namespace {

constexpr char kShellWindowMark = '~';

// What display-message shows of `target`: its id, its session and its window
// name, tab-separated (the id first, so a target that is gone and falls back
// to some other window never matches).
asio::awaitable<Result<std::string>> placement(const TmuxController& tmux, std::string target,
                                               std::string id_format) {
    // The controller is taken by reference, so callers must await this at once: a temporary
    // TmuxController() lives until the end of the awaiting expression.
    co_return co_await tmux.display(std::move(target), id_format + "\t#{session_name}\t#{window_name}");
}

// The window is the session's own or one of its shell windows.
bool of_session(std::string_view window, std::string_view session_name) {
    if (window == session_name) return true;
    // An empty agent name leaves the bare prefix: for session "app" this is "app~", which matches
    // "app~build" but not "app2".
    return window.starts_with(shell_window_name(session_name, ""));
}

// The id of the first window of `tmux_session` named exactly `name`.
asio::awaitable<Result<std::string>> window_named(TmuxController tmux, std::string tmux_session, std::string name) {
    SKIV_CO_TRY(auto id, co_await tmux.window_id_by_name(tmux_session, name));
    if (!id) co_return SkivError::tmux("no window named '" + name + "' in session " + tmux_session + "\n");
    co_return std::move(*id);
}

}  // namespace

std::string shell_window_name(std::string_view session_name, std::string_view agent_name) {
    std::string name(session_name);
    name += kShellWindowMark;
    name += agent_name;
    return name;
}

asio::awaitable<Result<std::string>> session_window(std::string tmux_session, std::string window_name,
                                                    std::string recorded_id) {
    // A malformed or empty recorded id is no error here; it just goes straight to the search by
    // name.
    if (auto recorded = window_target(recorded_id)) {
        auto shown = co_await placement(TmuxController(), *recorded, "#{window_id}");
        // tmux prints the session name as it keeps it, hence the sanitizing. Id "@3" in session
        // "my.app", window "app", must read "@3", "my_app", "app" with tabs between.
        std::string expected = *recorded + "\t" + sanitize_session_name(tmux_session) + "\t" + window_name;
        if (shown.ok() && *shown == expected) co_return std::move(*recorded);
    }
    co_return co_await window_named(TmuxController(), std::move(tmux_session), std::move(window_name));
}

asio::awaitable<Result<std::string>> recorded_window(std::string tmux_session, std::string window,
                                                     TmuxController tmux) {
    SKIV_CO_TRY(std::string session, session_target(tmux_session));
    if (is_window_id(window)) co_return session + window;
    if (window.empty()) co_return SkivError::tmux("no window recorded in session " + tmux_session + "\n");
    // The session target was built above, so the raw session name can be moved away here. Window
    // id "@3" in "skiv-app" then gives "=skiv-app:@3".
    SKIV_CO_TRY(std::string id, co_await window_named(tmux, std::move(tmux_session), std::move(window)));
    co_return session + id;
}

asio::awaitable<std::optional<std::string>> agent_pane(std::string tmux_session, std::string session_name,
                                                       std::string pane, TmuxController tmux) {
    auto target = pane_target(pane);
    if (!target) co_return std::nullopt;
    auto shown = co_await placement(tmux, *target, "#{pane_id}");
    if (!shown.ok()) co_return std::nullopt;
    const std::string prefix = *target + "\t" + sanitize_session_name(tmux_session) + "\t";
    if (!shown->starts_with(prefix)) co_return std::nullopt;
    // The window name comes last in the shown text, so all that follows the prefix belongs to it.
    if (!of_session(std::string_view(*shown).substr(prefix.size()), session_name)) co_return std::nullopt;
    co_return std::move(*target);
}

asio::awaitable<Result<std::optional<std::string>>> shell_window(std::string tmux_session, std::string session_name,
                                                                 std::string agent_name, TmuxController tmux) {
    co_return co_await tmux.window_id_by_name(std::move(tmux_session), shell_window_name(session_name, agent_name));
}

}  // namespace skiv::tmux
