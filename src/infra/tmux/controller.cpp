/*
 * Turns operations on sessions, windows and panes into tmux argument lists and reads back the ids
 * and fields that tmux prints. Where a target is needed it is checked, or built from a session
 * name, before tmux is called; the words then go through run, output or once, which apply the time
 * limit and afterwards look at how long the run took. The methods are const, yet copies share the
 * flag behind stopped_, so one command that uses up its limit can end the series for all of them.
 * Errors travel as Result values, and the SKIV_CO_TRY macros leave a coroutine at the first one,
 * so its later commands are not sent.
 */
#include "infra/tmux/controller.hpp"

#include <charconv>

#include <boost/asio/use_awaitable.hpp>

#include "infra/process/process.hpp"
#include "infra/tmux/format.hpp"
#include "infra/tmux/runner.hpp"
#include "infra/tmux/target.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::tmux {
namespace {

namespace asio = boost::asio;

// tmux reads an empty -t as "the current one"; never let that happen by accident.
Result<void> require_target(const std::string& target) {
    if (target.empty()) return SkivError::tmux("empty tmux target");
    return ok();
}

// display-message falls back to no pane at all when its target is missing
// and still exits 0, so the answer carries the pane id to check against.
Result<std::string> field_of_pane(const std::string& pane, const std::string& output) {
    // The whole text before the first tab must equal the id: for pane "%3" the output "%3\t@1"
    // gives "@1", while "%31\t@1" or an empty first field is an error. Callers must therefore pass
    // a pane id, not a window id or another form of target.
    std::size_t tab = output.find('\t');
    if (tab == std::string::npos || output.compare(0, tab, pane) != 0)
        return SkivError::tmux("can't find pane: " + pane + "\n");
    return output.substr(tab + 1);
}

}  // namespace

// Asked anew for each command, so a stop noted by one copy reaches the next command of every copy
// that shares the flag. Without a flag (stopped_ is null) a timeout has no effect on later
// commands.
std::optional<std::chrono::milliseconds> TmuxController::limit() const {
    if (stopped_ && stopped_->load()) return std::chrono::milliseconds(0);
    return per_command_;
}

// Judges by the clock, not by the result: with a limit of 200 ms, a run of 200 ms stops the series
// even if it succeeded, and one of 199 ms does not even if it failed. Nothing sets the flag back
// to false, so a stopped controller stays stopped.
void TmuxController::note_run(Clock::time_point started) const {
    if (stopped_ && Clock::now() - started >= limit_or_default(per_command_)) stopped_->store(true);
}

TmuxController::Task<void> TmuxController::run(std::vector<std::string> args) const {
    // The clock starts before the runner is called, so the measured time covers the whole wait,
    // and note_run sees failed runs as well as good ones.
    auto started = Clock::now();
    auto r = co_await tmux::run_tmux(std::move(args), limit());
    note_run(started);
    co_return r;
}

TmuxController::Task<std::string> TmuxController::output(std::vector<std::string> args) const {
    auto started = Clock::now();
    auto r = co_await tmux::run_tmux_output(std::move(args), limit());
    note_run(started);
    co_return r;
}

// Unlike run and output, this hands back the process outcome itself, so the caller can tell a
// nonzero exit from a command that gave no answer.
TmuxController::Task<proc::Output> TmuxController::once(std::vector<std::string> args) const {
    auto started = Clock::now();
    auto r = co_await tmux::run_tmux_once(std::move(args), limit());
    note_run(started);
    co_return r;
}

// (gcc 12 cannot keep a braced argument list alive across co_await, hence
// the named argument vectors below.)

TmuxController::Task<bool> TmuxController::session_exists(std::string session) const {
    auto target = session_target(session);
    if (!target) co_return false;  // tmux has no session without a name
    std::vector<std::string> args{"has-session", "-t", *target};
    auto ran = co_await once(std::move(args));
    // An error here means there was no answer, for instance because the time ran out, and must not
    // pass for "no such session". A nonzero exit is an answer and becomes false below.
    if (!ran) co_return std::move(ran).error();
    co_return ran->status.success();
}

TmuxController::Task<void> TmuxController::ensure_session(std::string session) const {
    // The same sanitized name is used for the check, the creation and the second check, so all
    // three speak of one session.
    std::string name = sanitize_session_name(session);
    SKIV_CO_TRY(bool exists, co_await session_exists(name));
    if (exists) {
        log::debug(kLogTarget, "tmux session already exists", {{"session", name}});
        co_return ok();
    }
    log::debug(kLogTarget, "creating tmux session", {{"session", name}});
    // The name is escaped here because -s expands formats; session_exists gets it plain, because
    // -t does not.
    std::vector<std::string> args{"new-session", "-d", "-s", escape_format(name), "-x", "200", "-y", "50"};
    auto made = co_await run(std::move(args));
    if (!made.ok()) {
        // Another caller may have made it since the check ("duplicate session").
        auto now = co_await session_exists(name);
        // Only a clear yes turns the failure into success. If the second check fails or finds no
        // session, the error of new-session is returned, as it tells the real cause.
        if (now.ok() && *now) co_return ok();
    }
    co_return made;
}

TmuxController::Task<std::string> TmuxController::create_session_with_window(std::string session,
                                                                             std::string window,
                                                                             std::string dir) const {
    // There is no check for an existing session here, so a name already in use is an error.
    // Sanitizing comes before escaping, so that the sanitizer works on the plain name and not on
    // doubled '#' signs.
    std::vector<std::string> args{"new-session", "-d", "-s", escape_format(sanitize_session_name(session)),
                                  "-n", escape_format(window), "-c", escape_format(dir),
                                  "-x", "200", "-y", "50", "-P", "-F", "#{window_id}"};
    co_return co_await output(std::move(args));
}

// Each variable gets its own -e, and the command follows as one single word: A=1 with "make all"
// gives "-e", "A=1", "make all". An empty command adds no word, so tmux starts its default shell,
// still with the variables.
std::vector<std::string> WindowCommand::words() const {
    std::vector<std::string> out;
    for (const std::string& variable : environment) {
        out.push_back("-e");
        out.push_back(variable);
    }
    if (!command.empty()) out.push_back(command);
    return out;
}

TmuxController::Task<std::string> TmuxController::create_window(std::string session, std::string window,
                                                                std::string dir,
                                                                std::optional<WindowCommand> run) const {
    SKIV_CO_TRY(std::string target, session_target(session));
    std::vector<std::string> args{"new-window", "-t", target, "-n", escape_format(window), "-c", escape_format(dir),
                                  "-P", "-F", "#{window_id}"};
    // These words must come last: the shell command ends tmux's options, so an option placed after
    // it would no longer be read as one.
    if (run) {
        std::vector<std::string> more = run->words();
        args.insert(args.end(), more.begin(), more.end());
    }
    co_return co_await output(std::move(args));
}

TmuxController::Task<std::string> TmuxController::split_pane(std::string target, bool horizontal,
                                                             std::string dir) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> args{"split-window", "-t", target, horizontal ? "-h" : "-v", "-c", escape_format(dir),
                                  "-P", "-F", "#{pane_id}"};
    co_return co_await output(std::move(args));
}

TmuxController::Task<std::string> TmuxController::first_pane_id(std::string target) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> args{"list-panes", "-t", target, "-F", "#{pane_id}"};
    SKIV_CO_TRY(std::string listing, co_await output(std::move(args)));
    auto lines = text::lines(listing);
    // Success with an empty string means that nothing was listed. Callers should test for it;
    // passed on as a target, it is refused by require_target.
    co_return lines.empty() ? std::string() : std::string(lines.front());
}

TmuxController::Task<std::string> TmuxController::window_id_for_pane(std::string pane) const {
    SKIV_CO_TRY_VOID(require_target(pane));
    // The pane id is asked for along with the window id only so that field_of_pane can prove the
    // answer belongs to this pane.
    std::vector<std::string> args{"display-message", "-t", pane, "-p", "#{pane_id}\t#{window_id}"};
    SKIV_CO_TRY(std::string out, co_await output(std::move(args)));
    co_return field_of_pane(pane, out);
}

TmuxController::Task<void> TmuxController::disable_auto_rename_for(std::string target) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> automatic{"set-option", "-w", "-t", target, "automatic-rename", "off"};
    // The two options are set by separate commands. If the second fails, the first stays in force,
    // and calling again is harmless.
    SKIV_CO_TRY_VOID(co_await run(std::move(automatic)));
    std::vector<std::string> allow{"set-option", "-w", "-t", target, "allow-rename", "off"};
    co_return co_await run(std::move(allow));
}

TmuxController::Task<void> TmuxController::send_keys(std::string target, std::string text) const {
    SKIV_CO_TRY_VOID(require_target(target));
    // "-l" types the characters as they are; "--" keeps a text such as "-R"
    // from being read as an option. Enter goes separately, as a key name.
    std::vector<std::string> typed{"send-keys", "-t", target, "-l", "--", literal_argument(text)};
    // If typing fails, Enter is not sent, so no half-written line is run. If only Enter fails, the
    // text stays typed in the pane. The text is not passed through escape_format, since send-keys
    // would type the doubled '#' signs.
    SKIV_CO_TRY_VOID(co_await run(std::move(typed)));
    std::vector<std::string> enter{"send-keys", "-t", target, "Enter"};
    co_return co_await run(std::move(enter));
}

TmuxController::Task<std::string> TmuxController::capture_pane(std::string target, std::uint32_t lines) const {
    SKIV_CO_TRY_VOID(require_target(target));
    // A negative start line reaches into the history: 50 becomes "-50", and the capture runs from
    // there to the end of the visible screen.
    std::vector<std::string> args{"capture-pane", "-t", target, "-p", "-S", "-" + std::to_string(lines)};
    co_return co_await output(std::move(args));
}

TmuxController::Task<std::string> TmuxController::display(std::string target, std::string format) const {
    SKIV_CO_TRY_VOID(require_target(target));
    // The format goes in unescaped because tmux is meant to expand it, so the caller must escape
    // any plain text it puts in. The answer is not checked against a pane id; a caller that must
    // notice a missing pane has to ask for the id itself.
    std::vector<std::string> args{"display-message", "-p", "-t", std::move(target), std::move(format)};
    co_return co_await output(std::move(args));
}

TmuxController::Task<void> TmuxController::kill_pane(std::string target) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> args{"kill-pane", "-t", target};
    co_return co_await run(std::move(args));
}

TmuxController::Task<void> TmuxController::kill_window(std::string target) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> args{"kill-window", "-t", target};
    co_return co_await run(std::move(args));
}

TmuxController::Task<void> TmuxController::move_window(std::string source, std::string session) const {
    SKIV_CO_TRY_VOID(require_target(source));
    // The source is a ready target but the destination is a session name, so only the latter is
    // built here. Both are settled before tmux is called.
    SKIV_CO_TRY(std::string target, session_target(session));
    std::vector<std::string> args{"move-window", "-s", source, "-t", target};
    co_return co_await run(std::move(args));
}

TmuxController::Task<void> TmuxController::rename_window(std::string target, std::string name) const {
    SKIV_CO_TRY_VOID(require_target(target));
    std::vector<std::string> args{"rename-window", "-t", target, name};
    co_return co_await run(std::move(args));
}

TmuxController::Task<std::optional<std::string>> TmuxController::window_id_by_name(std::string session,
                                                                                    std::string window_name) const {
    SKIV_CO_TRY(std::string target, session_target(session));
    std::vector<std::string> args{"list-windows", "-t", target, "-F", "#{window_id}\t#{window_name}"};
    SKIV_CO_TRY(std::string listing, co_await output(std::move(args)));
    for (std::string_view line : text::lines(listing)) {
        std::size_t tab = line.find('\t');
        // Splitting at the first tab keeps a window name that holds tabs whole, since ids have
        // none. With duplicate names the first listed wins: "@3\tlogs" before "@5\tlogs" gives
        // "@3".
        if (tab != std::string_view::npos && line.substr(tab + 1) == window_name)
            co_return std::optional<std::string>(std::string(line.substr(0, tab)));
    }
    // No match is a success without a value, unlike a failed listing, which has already returned
    // its error above.
    co_return std::optional<std::string>();
}

TmuxController::Task<std::vector<std::string>> TmuxController::window_ids(std::string session) const {
    SKIV_CO_TRY(std::string target, session_target(session));
    std::vector<std::string> args{"list-windows", "-t", target, "-F", "#{window_id}"};
    SKIV_CO_TRY(std::string listing, co_await output(std::move(args)));
    std::vector<std::string> ids;
    for (std::string_view line : text::lines(listing))
        if (!line.empty()) ids.emplace_back(line);
    co_return ids;
}

TmuxController::Task<std::vector<PaneInfo>> TmuxController::list_panes(std::string session) const {
    SKIV_CO_TRY(std::string target, session_target(session));
    // With -s the listing covers all windows of the session, not just the current one. The fields
    // of kPaneInfoFormat must keep the order and number that parse_pane_listing expects.
    std::vector<std::string> args{"list-panes", "-s", "-t", target, "-F",
                                  std::string(kPaneInfoFormat)};
    SKIV_CO_TRY(std::string listing, co_await output(std::move(args)));
    co_return parse_pane_listing(listing);
}

TmuxController::Task<std::string> TmuxController::pane_current_command(std::string pane) const {
    SKIV_CO_TRY_VOID(require_target(pane));
    std::vector<std::string> args{"display-message", "-p", "-t", pane, "#{pane_id}\t#{pane_current_command}"};
    SKIV_CO_TRY(std::string out, co_await output(std::move(args)));
    co_return field_of_pane(pane, out);
}

TmuxController::Task<std::int64_t> TmuxController::pane_pid(std::string pane) const {
    SKIV_CO_TRY_VOID(require_target(pane));
    std::vector<std::string> args{"display-message", "-p", "-t", pane, "#{pane_id}\t#{pane_pid}"};
    SKIV_CO_TRY(std::string out, co_await output(std::move(args)));
    SKIV_CO_TRY(std::string field, field_of_pane(pane, out));
    std::int64_t pid = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    // from_chars stops at the first character that is no digit and accepts a minus sign, so "12a"
    // is caught by the end check and "-5" by the range check. Zero and negative numbers must not
    // get out, as kill() takes them for process groups.
    if (ec != std::errc() || end != field.data() + field.size() || pid < 1)
        co_return SkivError::tmux("no process id for pane " + pane + ": " + field + "\n");
    co_return pid;
}

}  // namespace skiv::tmux
