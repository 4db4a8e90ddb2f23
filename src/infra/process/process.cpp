/*
 * Starts child processes with posix_spawnp, connects their standard streams to Asio descriptors
 * and turns their end into an ExitStatus. run spawns a Child and passes it to finish, which drains
 * both output streams through collect and then waits; with a limit that work races a timer, and
 * when the timer wins, signals and a second wait follow. A Child holds one pid, and reaped_
 * records whether somebody still owes it a waitpid; moves, detach and the destructor hand that
 * duty on. signal_marked and read_stat work on processes known only by number, through pidfds and
 * /proc.
 */
#include "infra/process/process.hpp"

#include "util/file_io.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace skiv::proc {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Null for a signal without a case, such as a real-time one; to_string then prints the number
// alone.
const char* signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGSYS: return "SIGSYS";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGPWR: return "SIGPWR";
        default: return nullptr;
    }
}

// Reaps a child that nobody waits for any more, so it never stays a zombie.
void reap_in_background(pid_t pid) {
    // The pid is copied and the thread detached, so it can outlive the Child. It blocks until the
    // child ends, and nothing else may wait for that pid meanwhile.
    std::thread([pid] {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// write(2) that never raises SIGPIPE in this process, whatever its signal
// dispositions: SIGPIPE is blocked on this thread for the call, and one that
// the call itself raised (it answered EPIPE) is taken off again.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was pending before the write is somebody else's. Standard signals do not
    // queue, so afterwards the two could not be told apart; it is noted now and left in place.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Saved because the calls below may overwrite errno, and write_in decides by it whether to
    // retry, wait or fail.
    const int err = errno;
    // Must happen before the old mask returns, or the pending signal would be delivered at that
    // moment.
    if (n < 0 && err == EPIPE && !was_pending) {
        // A zero timeout only polls: where SIGPIPE is ignored nothing is pending, and the call
        // fails with EAGAIN instead of hanging.
        const timespec none{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

// Ties init and destroy to scope, so the early returns in spawn release the actions; SpawnAttr
// does the same for the attributes.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Rejects the numbers kill treats specially: 0 is the caller's group, negatives are groups, and 1,
// once negated, would address every process. The check is on 64 bits, before narrowing: 4294967298
// would otherwise become pid 2.
bool valid_pid(std::int64_t pid) {
    return pid >= 2 && pid <= INT32_MAX && pid != static_cast<std::int64_t>(::getpid());
}

// For our own children, which stay unreaped (so their ids stay theirs) until
// we wait for them.
bool signal_process(std::int64_t pid, int sig) {
    if (!valid_pid(pid)) return false;
    // Signal 0 only checks that the process exists and may be signalled. An ended but unreaped
    // child still passes.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

bool signal_process_group(std::int64_t pgid, int sig) {
    // Our own group is refused because the signal would reach this process too.
    if (!valid_pid(pgid) || pgid == static_cast<std::int64_t>(::getpgrp())) return false;
    return ::kill(-static_cast<pid_t>(pgid), sig) == 0;
}

// True when some entry of PATH holds an executable file of that name.
bool on_search_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
        std::size_t colon = rest.find(':');
        // With no colon left, substr takes the whole remainder, so the last entry needs no special
        // case. "/usr/bin::/bin" gives "/usr/bin", "." and "/bin"; an unset PATH gives just ".".
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string file = dir + "/" + program;
        struct stat st {};
        // The file type is checked as well because a directory with its search bit set also passes
        // X_OK.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// A program missing from PATH is named: the system's "No such file or
// directory" alone leaves the user guessing which program it meant (a
// missing working directory fails the same way and keeps that text).
SkivError start_failure(const Command& cmd, int err) {
    std::error_code ec(err, std::generic_category());
    // ENOENT can also come from a missing script interpreter, so the program is blamed only when
    // the search finds no such file.
    if (err == ENOENT && cmd.program.find('/') == std::string::npos && !on_search_path(cmd.program)) {
        std::error_code dir_ec;
        if (!cmd.cwd || std::filesystem::is_directory(*cmd.cwd, dir_ec))
            return SkivError::io(ec, "\"" + cmd.program + "\" was not found on PATH");
    }
    return SkivError::io(ec);
}

}  // namespace

std::string ExitStatus::to_string() const {
    // A status that was neither an exit nor a signal keeps its defaults and prints as "exit
    // status: -1".
    if (signal == 0) return "exit status: " + std::to_string(code);
    std::string s = "signal: " + std::to_string(signal);
    if (const char* name = signal_name(signal)) s += std::string(" (") + name + ")";
    if (core_dumped) s += " (core dumped)";
    return s;
}

// Takes the raw value from waitpid, not an exit code. On Linux 512 (0x200) decodes to code 2, 9 to
// signal 9, and 134 (0x86) to signal 6 with the core flag 0x80.
ExitStatus ExitStatus::from_wait_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) {
        s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        s.signal = WTERMSIG(st);
        s.core_dumped = WCOREDUMP(st);
    }
    return s;
}

// The source is left with pid -1 and reaped_ true, so its destructor starts no reaper and its
// wait() refuses.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      own_group_(o.own_group_),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      in_(std::move(o.in_)),
      ex_(std::move(o.ex_)) {
    // Moving from an optional leaves it engaged, so without these resets has_out() and its
    // siblings would stay true on the empty handle.
    o.out_.reset();
    o.err_.reset();
    o.in_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far goes to the background first; overwriting pid_ would lose the only
        // record of it.
        if (!reaped_ && pid_ > 0) reap_in_background(pid_);
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = std::exchange(o.reaped_, true);
        own_group_ = o.own_group_;
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        in_ = std::move(o.in_);
        o.out_.reset();
        o.err_.reset();
        o.in_.reset();
        ex_ = std::move(o.ex_);
    }
    return *this;
}

Child::~Child() {
    // No signal is sent: the child runs on, though our pipe ends close with the members.
    if (!reaped_ && pid_ > 0) reap_in_background(pid_);
}

void Child::detach() {
    if (!reaped_ && pid_ > 0) reap_in_background(pid_);
    // Set at once, even while the child runs, so that the destructor does not start a second
    // reaper and wait() refuses. The pipes stay open until the handle goes.
    reaped_ = true;
}

Result<Child> Child::spawn(asio::any_io_executor ex, const Command& cmd, Stdio out, Stdio err, Stdio in) {
    // A NUL would silently cut an argument short: the child would run
    // something other than what was asked.
    auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    bool nul = has_nul(cmd.program) || (cmd.cwd && has_nul(cmd.cwd->native()));
    for (const auto& a : cmd.args) nul = nul || has_nul(a);
    for (const auto& [k, v] : cmd.env) nul = nul || has_nul(k) || has_nul(v);
    if (nul) return SkivError::io("nul byte found in provided data");

    std::array<int, 2> out_pipe{-1, -1}, err_pipe{-1, -1};
    // O_CLOEXEC is set at creation, so a program started at the same moment by another thread
    // cannot inherit a write end and hold back the end of the stream.
    if (out == Stdio::Pipe && ::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return SkivError::io_errno(errno);
    // Each pair gets its owner before the next pipe is made, so a later failure returns without
    // leaking it.
    UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (err == Stdio::Pipe && ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return SkivError::io_errno(errno);
    UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
    std::array<int, 2> in_pipe{-1, -1};
    if (in == Stdio::Pipe && ::pipe2(in_pipe.data(), O_CLOEXEC) != 0) return SkivError::io_errno(errno);
    // The two ends have separate status flags: making in_w nonblocking leaves the child's standard
    // input blocking.
    UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
    // Our end only: write_in must never block a thread on a full pipe.
    if (in == Stdio::Pipe && ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK) != 0) return SkivError::io_errno(errno);

    // The child performs these actions in the order they are added. dup2 clears close-on-exec on
    // its target, which is how 0, 1 and 2 survive the exec.
    FileActions fa;
    if (in == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa.fa, in_r.get(), 0);
    else posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (out == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
    else posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    if (err == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2);
    else posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    // Has to follow the dup2 actions, as it closes the pipe ends they copy from. It also drops
    // descriptors opened here without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
    std::string cwd;
    if (cmd.cwd) {
        cwd = cmd.cwd->string();
        // Takes effect before the exec, so a relative program path counts from the new directory:
        // "./tool" with cwd "/work" starts /work/tool.
        posix_spawn_file_actions_addchdir_np(&fa.fa, cwd.c_str());
    }

    SpawnAttr attr;
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and so does the blocked mask. Without the reset
    // and the empty mask the child would inherit both from the spawning thread.
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setsigmask(&attr.attr, &empty);
    if (cmd.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own pid becomes the group id, which lets finish address the
        // group by that pid.
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    std::vector<char*> argv;
    // Two extra slots: the program name in front and the closing null. The pointers borrow from
    // cmd, which must stay unchanged until the spawn call returns.
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    std::vector<char*> envp;
    char** env = environ;
    if (!cmd.env.empty()) {
        // Inherited entries are copied unless cmd.env names the same key. With "PATH=/bin" and
        // "LANG=C" inherited and LANG set to "de", the child gets "PATH=/bin" and "LANG=de". A key
        // listed twice in cmd.env is passed twice.
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            std::string_view key = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& [k, v] : cmd.env)
                if (k == key) overridden = true;
            if (!overridden) env_store.emplace_back(entry);
        }
        for (const auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
        // Pointers are taken only once env_store is complete; growing it later could move the
        // strings and leave them dangling.
        for (auto& s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // The error is the return value, not errno. The program is searched on this process's PATH,
    // even when cmd.env sets another for the child.
    int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa.fa, &attr.attr, argv.data(), env);
    if (rc != 0) return start_failure(cmd, rc);

    // The pid goes into a Child before the streams are set up, so the destructor still reaps it if
    // one of those steps throws.
    Child c;
    c.pid_ = pid;
    c.reaped_ = false;
    c.own_group_ = cmd.own_process_group;
    c.ex_ = ex;
    // Our copies of the child's ends must go. With out_w or err_w open the streams would never
    // reach their end, and with in_r open a write would never report a broken pipe.
    out_w.reset();
    err_w.reset();
    in_r.reset();
    if (out == Stdio::Pipe) c.out_.emplace(ex, out_r.release());
    if (err == Stdio::Pipe) c.err_.emplace(ex, err_r.release());
    if (in == Stdio::Pipe) c.in_.emplace(ex, in_w.release());
    return c;
}

// bytes is taken by value because rest points into it across suspensions. Empty input succeeds
// even without a pipe, as the loop never runs.
asio::awaitable<Result<void>> Child::write_in(std::string bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
        if (!in_) co_return SkivError::io("standard input is not open");
        ssize_t n = write_without_sigpipe(in_->native_handle(), rest);
        if (n >= 0) {
            // A pipe may take only part: of 100000 bytes an empty 65536-byte pipe accepts 65536,
            // the next try for the remaining 34464 gets EAGAIN, and the coroutine waits for room.
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return SkivError::io_errno(err);
        // Full: wait for room (or for the reader to go, which the next write tells).
        boost::system::error_code ec;
        co_await in_->async_wait(asio::posix::stream_descriptor::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return SkivError::io(std::error_code(ec.value(), std::generic_category()));
    }
    co_return ok();
}

// Bytes already in the pipe can still be read before the child sees the end. Closing twice does
// nothing.
void Child::close_in() { in_.reset(); }

asio::awaitable<Result<ExitStatus>> Child::wait() {
    if (reaped_) co_return SkivError::io("child process already reaped");
    int st = 0;
    // The pid is still unreaped here, so it cannot have been reused and the pidfd refers to our
    // child. Any failure to open one leads to the polling branch.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        // The descriptor owns the pidfd and closes it; a pidfd becomes readable when its process
        // ends.
        asio::posix::stream_descriptor d(ex_, pidfd);
        boost::system::error_code ec;
        co_await d.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
        // A cancelled wait, as when finish's timer wins, leaves with reaped_ still false, so a
        // later wait() or the destructor can do the reaping.
        if (ec) co_return SkivError::io(std::error_code(ec.value(), std::generic_category()));
    } else {
        // Kernels without pidfd: poll.
        asio::steady_timer t(ex_);
        while (true) {
            // WNOHANG answers 0 while the child runs. The timer then yields the executor's thread,
            // and the end is noticed about 5 ms late at most.
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                co_return ExitStatus::from_wait_status(st);
            }
            if (r < 0 && errno != EINTR) co_return SkivError::io_errno(errno);
            t.expires_after(std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
        }
    }
    pid_t r;
    do {
        // The child has already ended, so this collects the status without a real wait.
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Set even on failure, so no background reaper is started for a pid that could not be waited
    // for.
    reaped_ = true;
    if (r < 0) co_return SkivError::io_errno(errno);
    co_return ExitStatus::from_wait_status(st);
}

asio::awaitable<Result<std::string>> read_to_end(asio::posix::stream_descriptor& s) {
    std::string data;
    std::array<char, 16384> buf;
    while (true) {
        boost::system::error_code ec;
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are appended before ec is examined, so none that came with it are dropped. The end
        // arrives only when every copy of the write end is closed, including those held by the
        // child's own descendants.
        data.append(buf.data(), n);
        if (ec == asio::error::eof) break;
        if (ec) co_return SkivError::io(std::error_code(ec.value(), std::generic_category()));
    }
    co_return data;
}

namespace {

asio::awaitable<Result<Output>> collect(Child& child) {
    // Reading one stream after the other could deadlock: a child blocked on a full error pipe
    // would never end its output. Both must have been spawned as Pipe, since out() and err()
    // dereference their optionals.
    auto outs = co_await (read_to_end(child.out()) && read_to_end(child.err()));
    auto& [o, e] = outs;
    auto status = co_await child.wait();
    // Read errors are reported only after the wait, so a failed read still leaves the child
    // reaped.
    if (!status) co_return status.error();
    if (!o) co_return o.error();
    if (!e) co_return e.error();
    Output result;
    result.status = *status;
    result.out = std::move(*o);
    result.err = std::move(*e);
    co_return result;
}

}  // namespace

asio::awaitable<Result<Output>> finish(Child& child, std::optional<std::chrono::milliseconds> limit,
                                       std::chrono::milliseconds stop_grace) {
    if (!limit) co_return co_await collect(child);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(*limit);
    // The loser is cancelled and has finished before this resumes, so collect no longer uses the
    // child when the signals go out. A collect that returns an error also wins, as nothing is
    // thrown.
    auto first = co_await (collect(child) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));

    // Time is up: stop the whole group, give it a moment, then force it.
    pid_t pid = child.pid();
    auto stop = [&](int sig) {
        if (child.own_process_group()) signal_process_group(pid, sig);
        else signal_process(pid, sig);
    };
    // Tracks whether SIGKILL was the way out. It starts true without a grace period and otherwise
    // becomes true when the grace timer (index 1) beats the wait.
    bool killed = stop_grace.count() <= 0;
    if (killed) {
        stop(SIGKILL);
        (void)co_await child.wait();
    } else {
        stop(SIGTERM);
        asio::steady_timer grace(ex);
        grace.expires_after(stop_grace);
        auto ended = co_await (child.wait() || grace.async_wait(asio::use_awaitable));
        killed = ended.index() == 1;
        if (killed) {
            stop(SIGKILL);
            (void)co_await child.wait();
        }
    }
    if (!killed && child.own_process_group()) {
        // The leader is gone; make sure nothing of its group lingers.
        ::kill(-pid, SIGKILL);
    }
    // Text read before the limit belonged to the cancelled collect and is gone: out and err are
    // empty and status keeps its defaults, code -1.
    Output out;
    out.timed_out = true;
    co_return out;
}

// cmd is a copy held in the coroutine frame, so it stays valid across suspensions, as does the
// child that finish takes by reference.
asio::awaitable<Result<Output>> run(Command cmd, std::optional<std::chrono::milliseconds> limit) {
    auto ex = co_await asio::this_coro::executor;
    // Overrides the caller's choice so that expiry also reaches processes the child started.
    if (limit) cmd.own_process_group = true;
    SKIV_CO_TRY(Child child, Child::spawn(ex, cmd));
    co_return co_await finish(child, limit, cmd.stop_grace);
}

namespace {

// PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9); older kernels answer EINVAL.
constexpr unsigned kPidfdSignalProcessGroup = 1u << 2;

int pidfd_signal(int pidfd, int sig, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

// A /proc file read whole (their sizes show as 0, so read to the end).
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    auto data = file_io::read_regular(path, path, file_io::kMaxTextFileBytes);
    if (!data.ok()) return std::nullopt;
    return std::move(data).value();
}

// Compares whole NUL-separated entries: "A=1" does not match "A=12". A last entry without a
// closing NUL is still compared.
bool has_entry(std::string_view environ_text, std::string_view entry) {
    while (!environ_text.empty()) {
        std::size_t end = environ_text.find('\0');
        if (environ_text.substr(0, end) == entry) return true;
        if (end == std::string_view::npos) break;
        environ_text.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool signal_marked(std::int64_t pid, std::string_view env_entry, int sig) {
    // A group leader is signalled with its group, so our own group's leader is refused to keep the
    // signal away from us.
    if (!valid_pid(pid) || pid == static_cast<std::int64_t>(::getpgrp()) || env_entry.empty()) return false;
    const auto p = static_cast<pid_t>(pid);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p, 0)));
    if (!pidfd.valid()) return false;
    auto environ_text = read_proc_file(p, "environ");
    // An environment that cannot be read, for lack of permission or because the process is gone,
    // counts as unproven.
    if (!environ_text || !has_entry(*environ_text, env_entry)) return false;
    // The pidfd holds the process it was opened for, and its id is not given
    // out again while that process exists: alive now, it is the one whose
    // environment was read. (A zombie shows an empty environment.)
    if (pidfd_signal(pidfd.get(), 0, 0) != 0) return false;
    if (::getpgid(p) == p) {
        if (pidfd_signal(pidfd.get(), sig, kPidfdSignalProcessGroup) == 0) return true;
        // EINVAL alone leads to the plain group kill; another error is final.
        if (errno != EINVAL) return false;
        return ::kill(-p, sig) == 0;
    }
    return pidfd_signal(pidfd.get(), sig, 0) == 0;
}

std::optional<ProcessStat> read_stat(std::int64_t pid) {
    // Wider than valid_pid: pid 1 and our own are allowed because this only reads.
    if (pid < 1 || pid > INT32_MAX) return std::nullopt;
    auto text = read_proc_file(static_cast<pid_t>(pid), "stat");
    if (!text) return std::nullopt;
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags ..."; comm may
    // hold blanks and parentheses, so the fields start after the last ')'.
    std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    // For "42 (a b) S 1 42 42 0 -1 4194368" the slots after the state are ppid 1, pgrp 42, session
    // 42, tty_nr 0, tpgid -1 and flags 4194368, which is 0x400040 and so has bit 0x40 set.
    std::array<long long, 7> fields{};  // state is skipped: fields[0] stays 0
    for (std::size_t i = 0; i < fields.size(); ++i) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        // The min turns "no blank left" into the end of the text. A length of 0 means the line ran
        // out of fields.
        std::size_t end = std::min(rest.find(' '), rest.size());
        if (end == 0) return std::nullopt;
        if (i > 0) {
            auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, fields[i]);
            // The pointer check rejects a field that only starts with a number, such as "12x".
            if (ec != std::errc() || ptr != rest.data() + end) return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    ProcessStat st;
    st.ppid = static_cast<pid_t>(fields[1]);
    st.pgrp = static_cast<pid_t>(fields[2]);
    st.tpgid = static_cast<pid_t>(fields[5]);
    constexpr long long kForkNoExec = 0x40;  // the kernel's PF_FORKNOEXEC
    st.forked_not_execed = (fields[6] & kForkNoExec) != 0;
    return st;
}

}  // namespace skiv::proc
