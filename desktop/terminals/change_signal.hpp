#pragma once
// A pane's output as a wake-up call that costs nothing while the pane is
// quiet.
//
// tmux copies the pane's output into a FIFO of ours (`pipe-pane -O` running
// `cat` into it); only the fact that bytes came matters, so what is read is
// thrown away. The FIFO lives in a private directory (mkdtemp, 0700) named
// with our process id, and its read end is opened without blocking before
// tmux is asked; the writer opens it read-write first, so its open never
// waits, and dies of SIGPIPE at once when no reader is there. The writer's
// first byte says it is there. The pane's option @skiv-pipe names the FIFO
// while the pipe is ours, so a pipe left by an earlier run (its process gone,
// its writer still the server's child on that FIFO) is taken over. A pipe
// the user has on the pane is never touched: the test and the pipe-pane are
// one tmux command (`if-shell -F`), and such a pane has no signal. When our
// pipe goes away (the pane died, someone replaced the pipe) the end of the
// FIFO says so. Closing takes the pipe off the pane only while it is still
// ours and waits (briefly) for tmux to have done it, then removes the FIFO
// and its directory. Should skiv die, `cat` ends at the pane's next output
// (SIGPIPE) and tmux drops the pipe; the next start takes such pipes off and
// removes the directories of processes that are gone.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace skiv::pty_bridge {

enum class Notice {
    Ready,   // our pipe is in place: output is told from now on
    Output,  // the pane wrote something
    Lost,    // our pipe went away: nothing is told any more
};

class ChangeSignal {
public:
    struct State;
    explicit ChangeSignal(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;
    // Without close(), the FIFO and its directory are removed here, and the
    // pipe ends at the pane's next output.
    ~ChangeSignal();

    struct Opened;
    // Puts our pipe on `pane_id` (taking over one an earlier run left); no
    // signal (and a diagnostic line) when the pane has a pipe of its own or
    // tmux refuses. `notify` runs on `strand`, which the caller's coroutines
    // share, and never after close() has begun.
    static boost::asio::awaitable<Opened> open(boost::asio::any_io_executor strand, std::string pane_id,
                                               std::function<void(Notice)> notify);

    // Takes our pipe off the pane (unless it went away) and waits for tmux's
    // answer (at most kCloseLimit), closes the FIFO and removes it. With
    // `touch_pane` false (the pane's id now names another pane) the pane is
    // left alone. Runs on the strand given to open().
    boost::asio::awaitable<void> close(bool touch_pane = true);

    // The private directory that holds the FIFO (for tests).
    const std::filesystem::path& directory() const;

private:
    std::shared_ptr<State> state_;
};

struct ChangeSignal::Opened {
    std::unique_ptr<ChangeSignal> signal;
    // No signal because the pane has a pipe that is not ours.
    bool other_pipe = false;
    // The tmux server as it answered ("pid start-time"); empty when unknown.
    std::string server;
};

// How long closing waits for tmux to have taken our pipe off.
inline constexpr std::chrono::milliseconds kCloseLimit{1000};
// The pane option that names our pipe's FIFO while the pipe is ours.
inline constexpr std::string_view kPipeOption = "@skiv-pipe";

// The shell command tmux runs for the pipe: checks that `fifo` is a FIFO,
// opens it without ever waiting for a reader, writes one byte into it, then
// copies the pane's output.
std::string pipe_command(const std::string& fifo);

// The process id in a FIFO path of ours (".../skiv-pane-<pid>-XXXXXX/out");
// none for any other text.
std::optional<pid_t> fifo_owner(std::string_view fifo);

// Whether a child of the tmux server `server` is our pipe's writer into
// `fifo`: the shell opening it or the `cat` writing into it (also when the
// FIFO was removed since).
bool writer_alive(pid_t server, const std::string& fifo);

// Removes what earlier runs of ours that are gone left: takes their pipes
// off the panes of the tmux server (only where the pane's pipe is still
// theirs), then removes their FIFO directories from `fifo_base` (the
// directory the FIFOs are made in when empty). Returns the directories
// removed.
boost::asio::awaitable<std::vector<std::filesystem::path>> clean_up_leftovers(std::filesystem::path fifo_base = {});

}  // namespace skiv::pty_bridge
