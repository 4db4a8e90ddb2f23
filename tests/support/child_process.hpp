#pragma once
// Runs a program (`skiv --mcp`, a stand-in, a lock holder) as a child of the
// test with pipes: write lines to its standard input, read its output lines
// with a deadline, wait for its status. The deadline only guards against a
// hung child; tests never assert on time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_io.hpp"

extern char** environ;

namespace skiv::test {

using namespace std::chrono_literals;

struct SpawnSpec {
    std::string program;  // looked up through PATH unless it holds a '/'

    std::vector<std::string> args;
    std::filesystem::path cwd;
    // Variables set for the child over the inherited environment; TMUX is always dropped.
    std::map<std::string, std::string> env;
    // When set, the child's standard input / output is this descriptor instead of a pipe.
    int stdin_fd = -1;
    int stdout_fd = -1;
    // Where the child's standard error goes; /dev/null when empty.
    std::filesystem::path stderr_file;
    // At the head of a process group of its own.
    bool own_process_group = false;
};

class ChildProcess {
public:
    static constexpr auto kDeadline = 30s;

    explicit ChildProcess(const SpawnSpec& spec) : stderr_file_(spec.stderr_file) {
        // A child that is gone must not take the test down with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);

        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (spec.stdin_fd < 0 && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (spec.stdout_fd < 0 && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, spec.stdin_fd >= 0 ? spec.stdin_fd : in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, spec.stdout_fd >= 0 ? spec.stdout_fd : out[1], 1);
        const std::string err_path = spec.stderr_file.empty() ? "/dev/null" : spec.stderr_file.string();
        posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t def;
        sigemptyset(&def);
        sigaddset(&def, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &def);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (spec.own_process_group) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);

        std::vector<std::string> argv_s;
        argv_s.push_back(spec.program);
        argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_s;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            std::string key(kv.substr(0, kv.find('=')));
            if (key == "TMUX" || spec.env.count(key)) continue;
            env_s.emplace_back(kv);
        }
        for (const auto& [k, v] : spec.env) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = ::posix_spawnp(&pid_, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (in[0] >= 0) ::close(in[0]);
        if (out[1] >= 0) ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            close_stdin();
            close_stdout();
            throw std::runtime_error("posix_spawn " + spec.program + ": " + std::strerror(rc));
        }
    }

    ~ChildProcess() {
        close_stdin();
        close_stdout();
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes the bytes as they are; false when the child's input is gone.
    bool send_raw(std::string_view bytes) { return file_io::write_all(in_, bytes).ok(); }
    bool send(std::string_view line) { return send_raw(std::string(line) + "\n"); }

    // The next output line without its line feed; nullopt at end of output or
    // when the deadline passes (the test then fails on the missing line).
    std::optional<std::string> read_line(std::chrono::milliseconds deadline = kDeadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        std::size_t scanned = 0;  // a reply of megabytes arrives in many chunks
        for (;;) {
            auto nl = buf_.find('\n', scanned);
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            scanned = buf_.size();
            if (!fill(until)) return std::nullopt;
        }
    }

    // Everything the child writes until it closes its output.
    std::string read_rest(std::chrono::milliseconds deadline = kDeadline) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (fill(until)) {
        }
        return std::exchange(buf_, {});
    }

    void close_stdin() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    void close_stdout() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

    // Exit status (128 + signal when killed by one); the child is killed when
    // it outlives the deadline.
    int wait(std::chrono::milliseconds deadline = kDeadline) {
        if (status_) return *status_;
        auto until = std::chrono::steady_clock::now() + deadline;
        int st = 0;
        // A pidfd becomes readable when the child ends, so waiting costs no polling delay.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        for (;;) {
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                timed_out_ = true;
                break;
            }
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
            } else {
                ::usleep(1000);
            }
        }
        if (pidfd >= 0) ::close(pidfd);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
    }
    bool timed_out() const { return timed_out_; }
    pid_t pid() const { return pid_; }

    // Lets the child go: its pipes are closed and it is neither killed nor
    // reaped here; the caller owns its process id.
    pid_t release() {
        close_stdin();
        close_stdout();
        status_ = 0;
        return pid_;
    }

    std::string stderr_text() const {
        std::ifstream f(stderr_file_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

private:
    bool fill(std::chrono::steady_clock::time_point until) {
        if (out_ < 0) return false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char chunk[65536];
            ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buf_;
    std::optional<int> status_;
    bool timed_out_ = false;
    std::filesystem::path stderr_file_;
};

// True once the process is gone, or ended and only waiting to be reaped.
inline bool process_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ...": comm may hold anything, so the state follows the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

}  // namespace skiv::test
