#pragma once
// Child processes on posix_spawn, driven by Asio coroutines.
//
// Every child starts directly (no shell), with standard input from /dev/null
// (or a pipe we write), no inherited descriptors beyond 0-2, and the default
// broken-pipe signal.
// A child is always reaped: by wait(), or in the background when its Child
// handle goes away first.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "error/result.hpp"

namespace skiv::proc {

namespace asio = boost::asio;

struct Command {
    std::string program{};  // looked up through PATH unless it holds a '/'
    std::vector<std::string> args{};
    std::optional<std::filesystem::path> cwd{};
    std::vector<std::pair<std::string, std::string>> env{};  // set or override
    bool own_process_group = false;
    // On a time limit's expiry: how long TERM may take before KILL; zero
    // sends KILL at once (for a child with nothing to clean up).
    std::chrono::milliseconds stop_grace{2000};
};

struct ExitStatus {
    int code = -1;  // the exit code after a normal exit, else -1
    int signal = 0;  // the signal that ended the child, else 0
    bool core_dumped = false;

    bool exited() const { return signal == 0; }
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 2", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string to_string() const;
    static ExitStatus from_wait_status(int status);
};

enum class Stdio { Pipe, Null };

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    static Result<Child> spawn(asio::any_io_executor ex, const Command& cmd, Stdio out = Stdio::Pipe,
                               Stdio err = Stdio::Pipe, Stdio in = Stdio::Null);

    pid_t pid() const { return pid_; }
    // True when the child leads a process group of its own.
    bool own_process_group() const { return own_group_; }
    // Valid only when the stream was spawned as Stdio::Pipe.
    asio::posix::stream_descriptor& out() { return *out_; }
    asio::posix::stream_descriptor& err() { return *err_; }
    bool has_out() const { return out_.has_value(); }
    bool has_err() const { return err_.has_value(); }

    // True while the child's standard input is a pipe we have not closed.
    bool has_in() const { return in_.has_value(); }
    // Writes all of `bytes` to the child's standard input (spawned as
    // Stdio::Pipe), waiting while the pipe is full; one write at a time.
    // Once the child has closed its input or ended, fails with the OS's
    // "Broken pipe" error; this process never gets SIGPIPE for it. Io "standard
    // input is not open" without a pipe or after close_in().
    asio::awaitable<Result<void>> write_in(std::string bytes);
    // Closes our end of the child's standard input: the child reads its end.
    void close_in();

    // Waits for the child to end and reaps it.
    asio::awaitable<Result<ExitStatus>> wait();
    // Leaves the child running; it is reaped in the background when it ends.
    void detach();

private:
    Child() = default;
    pid_t pid_ = -1;
    bool reaped_ = true;
    bool own_group_ = false;
    std::optional<asio::posix::stream_descriptor> out_, err_, in_;
    asio::any_io_executor ex_;
};

struct Output {
    ExitStatus status;
    std::string out;  // raw bytes
    std::string err;  // raw bytes
    bool timed_out = false;
};

// Reads both streams of a child spawned with Stdio::Pipe to their end and
// reaps it. With a time limit, on expiry the child (its whole group when it
// has its own) gets TERM, then KILL after `stop_grace` (at once when zero),
// is reaped, and `timed_out` is set. Errors are failures to read or wait.
asio::awaitable<Result<Output>> finish(Child& child, std::optional<std::chrono::milliseconds> limit = {},
                                       std::chrono::milliseconds stop_grace = std::chrono::seconds(2));

// Runs the command to its end, reading both streams at the same time.
// With a time limit the child must have its own process group: on expiry the
// whole group gets TERM, then KILL (see Command::stop_grace), is reaped, and
// `timed_out` is set.
asio::awaitable<Result<Output>> run(Command cmd, std::optional<std::chrono::milliseconds> limit = {});

// Reads a stream to its end.
asio::awaitable<Result<std::string>> read_to_end(asio::posix::stream_descriptor& s);

// Signals a process that is not our child only once it is proven to be the
// one meant: its environment holds exactly `env_entry` ("NAME=value"), read
// while a pidfd held the process, so a process id reused by now never gets
// the signal. A process that leads its own group gets it with its whole
// group. Nothing is sent to an id outside 2..INT32_MAX, ourselves, our own
// group's leader, or whatever cannot be proven. True when a signal was sent.
bool signal_marked(std::int64_t pid, std::string_view env_entry, int sig);

// A few fields of /proc/<pid>/stat.
struct ProcessStat {
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t tpgid = -1;  // the foreground group of its controlling terminal; -1 without one
    bool forked_not_execed = false;  // still the image of its parent: a fork that ran no program yet
};
// None when the process is gone or its id is out of range.
std::optional<ProcessStat> read_stat(std::int64_t pid);

}  // namespace skiv::proc
