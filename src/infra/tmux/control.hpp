#pragma once
// tmux commands through a persistent control-mode client.
//
// A spawned tmux client costs milliseconds of CPU per command; one client
// kept open in control mode (`tmux -C attach-session -f ignore-size,no-output`)
// takes commands on its standard input and answers each with a
// %begin/%end (or %error) block, for well under a millisecond each. The
// client neither sizes windows nor receives pane output.
//
// There is one client per tmux server (the server that TMUX and TMUX_TMPDIR
// name when the command is submitted). Commands are written in the order in
// which they were submitted, and tmux runs them in that order. When no client
// can be attached (no server, no session) a command runs as a tmux process
// of its own instead, so it fails exactly as a plain tmux call would; a client
// that dies (its session or server went away) is started again for the next
// command. The clients live on a thread of their own, so callers on any
// runtime can use them.
//
// Every command has a time limit (the runner's default unless given). A
// command whose answer has not come when it is up fails as a timed-out tmux
// command, and its client, which may be stuck behind a server that does not
// answer, is killed and replaced: the commands queued behind it run again
// elsewhere (or fail, when tmux had begun them).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/process/process.hpp"
#include "infra/tmux/runner.hpp"

namespace skiv::tmux::control {

// One argument as tmux's command parser reads it back exactly: plain when it
// holds only characters the parser never treats specially, else in single
// quotes, with a single quote and control bytes in double quotes of their
// own (control bytes as octal escapes).
std::string quote(std::string_view arg);
// The command line of the argument words (never empty: tmux reads an empty
// line as "detach").
std::string command_line(const std::vector<std::string>& args);

struct Call;

// Queues the command and returns at once; commands are written to tmux in
// the order of these calls. The time limit counts from here.
std::shared_ptr<Call> submit(std::vector<std::string> args, TimeLimit limit = {});

// The command's outcome in the shape a tmux process gives: exit code 0 and
// its output, or exit code 1 and tmux's message (with a final line feed) as
// standard error. Fails when tmux cannot be started at all, and with
// timed_out_text() when the time limit ran out.
boost::asio::awaitable<Result<proc::Output>> result(std::shared_ptr<Call> call);

// submit() and result() in one.
boost::asio::awaitable<Result<proc::Output>> run(std::vector<std::string> args, TimeLimit limit = {});

// The executor of the clients' own thread (one thread, so work posted there
// runs one piece at a time).
boost::asio::any_io_executor executor();

// For tests and benchmarks.
struct Stats {
    long commands = 0;         // commands submitted so far
    long clients_started = 0;  // control clients spawned so far
    long fallbacks = 0;        // commands run as a tmux process of their own
    long timeouts = 0;         // commands that ran out of time
    pid_t current_pid = -1;    // the live client of the current server, or -1
};
Stats stats();

// Lets every client go and waits (up to `limit`) until each has ended. For
// whoever is about to kill a tmux server: a server killed while a control
// client's reader is going away can wait for that client for ever.
// Not from the clients' own thread.
void close_clients(std::chrono::milliseconds limit = std::chrono::seconds(2));

// For a process on its way out: stops taking commands for good. Commands
// still queued or waiting for their answer fail at once ("the program is
// ending: ..."), as does every later one; each client's input is closed, and
// a client still there after `limit` (its server does not answer) is killed;
// then the clients' thread ends, so nothing of it runs (or logs) during the
// process's exit. Not from the clients' own thread; a second call does nothing.
void shut_down(std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace skiv::tmux::control
