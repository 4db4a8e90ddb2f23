#pragma once
// A pane's output as a wake-up call that costs nothing while the pane is
// quiet.
//
// tmux copies the pane's output into a FIFO of ours (`pipe-pane -O` running
// `cat` into it); only the fact that bytes came matters, so what is read is
// thrown away. The FIFO lives in a private directory (mkdtemp, 0700) and its
// read end is opened without blocking before tmux is asked, so the writer's
// open never waits; the writer's first byte says it is there. A pipe the
// user already has on the pane is never touched: the test and the pipe-pane
// are one tmux command (`if-shell -F '#{pane_pipe}'`), and such a pane has no
// signal. When our pipe goes away (the pane died, someone replaced the pipe)
// the end of the FIFO says so and the signal is lost for good. Closing takes
// the pipe off the pane only while it is still ours, then removes the FIFO
// and its directory. Should skiv die, `cat` ends at the pane's next output
// (SIGPIPE) and tmux drops the pipe.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

    // Puts our pipe on `pane_id`; null (and a diagnostic line) when the pane
    // has a pipe of its own or tmux refuses. `notify` runs on `strand`, which
    // the caller's coroutines share, and never after close() has begun.
    static boost::asio::awaitable<std::unique_ptr<ChangeSignal>> open(boost::asio::any_io_executor strand,
                                                                      std::string pane_id,
                                                                      std::function<void(Notice)> notify);

    // Takes our pipe off the pane (unless it went away), closes the FIFO and
    // removes it. Runs on the strand given to open().
    boost::asio::awaitable<void> close();

    // The private directory that holds the FIFO (for tests).
    const std::filesystem::path& directory() const;

private:
    std::shared_ptr<State> state_;
};

// The shell command tmux runs for the pipe: checks that `fifo` is a FIFO,
// writes one byte into it, then copies the pane's output.
std::string pipe_command(const std::string& fifo);

}  // namespace skiv::pty_bridge
