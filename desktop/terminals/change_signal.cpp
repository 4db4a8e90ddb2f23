// The pipe of ours on a pane that tells its relay when the pane wrote output.
#include "terminals/change_signal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <charconv>
#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/process/process.hpp"
#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "terminals/terminal_io.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace skiv::pty_bridge {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The one tmux process the set-up spawns (the test and the pipe-pane must be
// one command, which the control client cannot take: if-shell answers twice).
constexpr std::chrono::milliseconds kSetupLimit{5000};
// Printed by the set-up when the pane has a pipe already.
constexpr std::string_view kPiped = "skiv-pane-piped";

// The directory the FIFO's directory is made in: $TMPDIR when its path needs
// no quoting anywhere (tmux expands '#' in the pipe's command), else /tmp.
// Printed by the take-off of a leftover pipe when the pane's pipe was
// still the leftover.
constexpr std::string_view kTakenOff = "skiv-pane-off";
// The start of our FIFO directories' names; the owner's process id follows.
constexpr std::string_view kDirPrefix = "skiv-pane-";

// Characters that need quoting neither in the shell nor in a tmux format.
bool plain(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

fs::path base_directory() {
    const char* tmp = ::getenv("TMPDIR");
    if (!tmp || tmp[0] != '/' || !plain(tmp)) return "/tmp";
    return fs::path(tmp);
}

// The text before the first `sep` and the text after it; none without one.
std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view text, char sep) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<long> whole_number(std::string_view text) {
    long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

// The owner's process id in a directory name "skiv-pane-<pid>-XXXXXX".
std::optional<pid_t> dir_owner(std::string_view name) {
    if (!name.starts_with(kDirPrefix)) return std::nullopt;
    name.remove_prefix(kDirPrefix.size());
    const std::size_t dash = name.find('-');
    if (dash == std::string_view::npos || name.size() - dash - 1 != 6 || !plain(name.substr(dash + 1)))
        return std::nullopt;
    auto pid = whole_number(name.substr(0, dash));
    if (!pid || *pid < 1 || *pid > INT32_MAX) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// What a tmux listing says of a pane's pipe: "PIPE SERVER-PID [FIFO]" (the
// pane option naming our FIFO, when set).
struct PipeFacts {
    bool piped = false;
    pid_t server = -1;
    std::string fifo;
};

std::optional<PipeFacts> parse_pipe_facts(std::string_view text) {
    auto words = cut(text, ' ');
    if (!words) return std::nullopt;
    auto rest = cut(words->second, ' ');
    const std::string_view server = rest ? rest->first : words->second;
    auto pid = whole_number(server);
    if ((words->first != "0" && words->first != "1") || !pid || *pid > INT32_MAX) return std::nullopt;
    PipeFacts f;
    f.piped = words->first == "1";
    f.server = static_cast<pid_t>(*pid);
    if (rest) f.fifo = std::string(rest->second);
    return f;
}

// The pane's pipe is one an earlier relay left, ours or of a run that is
// gone (with `own` false, only of a run that is gone), and its writer is
// still ours: the pipe may be taken over or taken off.
bool left_over(const PipeFacts& f, bool own) {
    if (!f.piped || !plain(f.fifo)) return false;
    auto owner = fifo_owner(f.fifo);
    if (!owner) return false;
    const bool ours = *owner == ::getpid();
    if (ours ? !own : !process_gone(*owner)) return false;
    return writer_alive(f.server, f.fifo);
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

void remove_directory(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

std::string pipe_command(const std::string& fifo) {
    // Opened read-write the FIFO never makes the open wait; the write end is
    // opened through that descriptor (the same FIFO, never a file made in its
    // place) and the read-write end closed, so a missing reader is SIGPIPE at
    // the first byte.
    const std::string q = shell_quote(fifo);
    return "[ -p " + q + " ] && exec 3<>" + q + " && [ -p /dev/fd/3 ] && exec >>/dev/fd/3 3>&- && printf . && exec cat";
}

std::optional<pid_t> fifo_owner(std::string_view fifo) {
    const fs::path path{std::string(fifo)};
    if (!path.is_absolute() || path.filename() != "out") return std::nullopt;
    return dir_owner(path.parent_path().filename().string());
}

bool writer_alive(pid_t server, const std::string& fifo) {
    if (server <= 0) return false;
    std::string shell = "sh";
    shell += '\0';
    shell += "-c";
    shell += '\0';
    shell += pipe_command(fifo);
    shell += '\0';
    const std::string deleted = fifo + " (deleted)";
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = whole_number(it->path().filename().string());
        if (!pid || *pid < 1) continue;
        auto stat = proc::read_stat(*pid);
        if (!stat || stat->ppid != server) continue;
        std::error_code link_ec;
        const std::string out = fs::read_symlink(it->path() / "fd" / "1", link_ec).string();
        if (!link_ec && (out == fifo || out == deleted)) return true;
        const fs::path cmdline = it->path() / "cmdline";
        auto cmd = file_io::read_regular(cmdline, cmdline.string(), 64 * 1024);
        if (cmd.ok() && *cmd && **cmd == shell) return true;
    }
    return false;
}

struct ChangeSignal::State {
    explicit State(asio::any_io_executor ex) : fifo(ex) {}
    std::string pane_id;
    fs::path dir;
    asio::posix::stream_descriptor fifo;
    std::function<void(Notice)> notify;
    bool ready = false;    // the writer's first byte came
    bool lost = false;     // the writer went away after it came
    bool closing = false;  // no more notices

    // The FIFO's name goes before our end does: a writer still on its way
    // then either finds no FIFO or finds us reading, never a FIFO without
    // a reader, whose opening would wait for ever.
    void release() {
        remove_directory(dir);
        dir.clear();
        boost::system::error_code ec;
        fifo.close(ec);
    }

    // Reads whatever is there; true when the FIFO's writer has gone.
    bool drain(bool& got) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fifo.native_handle(), buf, sizeof buf);
            if (n > 0) {
                got = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n == 0;
        }
    }
};

namespace {

// Waits for the FIFO to be readable and tells what came. Before any writer
// opened it a FIFO is never reported readable, so an end read after a wake
// is our writer leaving.
asio::awaitable<void> read_loop(std::shared_ptr<ChangeSignal::State> st) {
    for (;;) {
        boost::system::error_code ec;
        co_await st->fifo.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec || st->closing) co_return;
        bool got = false;
        const bool ended = st->drain(got);
        if (got) {
            st->notify(st->ready ? Notice::Output : Notice::Ready);
            st->ready = true;
        }
        if (ended) {
            st->lost = true;
            st->notify(Notice::Lost);
            co_return;
        }
    }
}

}  // namespace

namespace {

void given_up(ChangeSignal::State& st, const std::string& why) {
    diagnostic("[pty-bridge] no change signal for " + st.pane_id + " (" + why + "): polled instead");
    st.release();
}

}  // namespace

asio::awaitable<ChangeSignal::Opened> ChangeSignal::open(asio::any_io_executor strand, std::string pane_id,
                                                         std::function<void(Notice)> notify) {
    Opened out;
    auto st = std::make_shared<State>(strand);
    st->pane_id = pane_id;
    st->notify = std::move(notify);
    std::string dir = (base_directory() / (std::string(kDirPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(dir.data())) {
        given_up(*st, std::string("mkdtemp: ") + std::strerror(errno));
        co_return out;
    }
    st->dir = dir;
    const std::string fifo = (st->dir / "out").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        given_up(*st, std::string("mkfifo: ") + std::strerror(errno));
        co_return out;
    }
    // Open before tmux starts the writer, whose first byte needs a reader.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        given_up(*st, std::string("open: ") + std::strerror(errno));
        co_return out;
    }
    st->fifo.assign(fd);

    // A pipe an earlier relay left is replaced, as long as it is the same
    // pipe when tmux runs the set-up.
    std::string mine_unless = "#{pane_pipe}";
    std::vector<std::string> look{"display-message", "-p", "-t", pane_id,
                                  "#{pid} #{start_time} #{pane_pipe} #{pid} #{" + std::string(kPipeOption) + "}"};
    auto seen = co_await tmux::control::run(std::move(look), kSetupLimit);
    if (seen.ok() && seen->status.success()) {
        const std::string line = text::trimmed(text::lossy_utf8(seen->out));
        // The server ("PID START"), then what parse_pipe_facts reads.
        auto pid = cut(line, ' ');
        auto start = pid ? cut(pid->second, ' ') : std::nullopt;
        auto f = start ? parse_pipe_facts(start->second) : std::nullopt;
        if (f) {
            out.server = std::string(pid->first) + " " + std::string(start->first);
            if (left_over(*f, true)) {
                mine_unless = "#{&&:#{pane_pipe},#{!=:#{" + std::string(kPipeOption) + "}," + f->fifo + "}}";
                diagnostic("[pty-bridge] taking over the pipe an earlier run left on " + pane_id);
            }
        }
    }

    const std::string pipe =
        tmux::control::command_line({"pipe-pane", "-O", "-t", pane_id, pipe_command(fifo)}) + " ; " +
        tmux::control::command_line({"set-option", "-p", "-t", pane_id, std::string(kPipeOption), fifo});
    const std::string piped = tmux::control::command_line({"display-message", "-p", std::string(kPiped)});
    std::vector<std::string> setup{"if-shell", "-F", "-t", pane_id, mine_unless, piped, pipe};
    auto ran = co_await tmux::run_tmux_once(std::move(setup), kSetupLimit);
    if (!ran.ok()) {
        given_up(*st, ran.error().message());
        co_return out;
    }
    if (!ran->status.success()) {
        given_up(*st, text::trimmed(text::lossy_utf8(ran->err)));
        co_return out;
    }
    if (text::trim(ran->out) == kPiped) {
        given_up(*st, "the pane has a pipe of its own");
        out.other_pipe = true;
        co_return out;
    }

    asio::co_spawn(strand, read_loop(st), asio::detached);
    out.signal = std::make_unique<ChangeSignal>(st);
    co_return out;
}

asio::awaitable<void> ChangeSignal::close(bool touch_pane) {
    auto st = state_;
    if (!st || st->closing) co_return;
    st->closing = true;
    // A writer that left since the last wake means the pane's pipe is no
    // longer ours; a writer not yet seen is ours still on its way.
    if (!st->lost && st->ready) {
        bool got = false;
        st->lost = st->drain(got);
    }
    std::vector<std::shared_ptr<tmux::control::Call>> calls;
    if (touch_pane) {
        // A pane that went away took its pipe along; one whose pipe was
        // replaced keeps that pipe, and only our name of it goes.
        if (!st->lost) calls.push_back(tmux::control::submit({"pipe-pane", "-t", st->pane_id}, kCloseLimit));
        calls.push_back(tmux::control::submit({"set-option", "-p", "-u", "-t", st->pane_id, std::string(kPipeOption)},
                                              kCloseLimit));
    }
    st->release();
    // Waited for, so a window that closes leaves no pipe behind; a tmux that
    // does not answer holds this up no longer than the limit.
    for (auto& call : calls) (void)co_await tmux::control::result(call);
}

asio::awaitable<std::vector<fs::path>> clean_up_leftovers(fs::path fifo_base) {
    if (fifo_base.empty()) fifo_base = base_directory();
    // The pipes first: their writers are known by the FIFOs they write into.
    std::vector<std::string> list{"list-panes", "-a", "-F",
                                  "#{pane_id} #{pane_pipe} #{pid} #{" + std::string(kPipeOption) + "}"};
    auto listed = co_await tmux::run_tmux_once(std::move(list), kSetupLimit);
    if (listed.ok() && listed->status.success()) {
        const std::string listing = text::lossy_utf8(listed->out);
        for (std::string_view line : text::lines(listing)) {
            auto words = cut(text::trim(line), ' ');
            if (!words) continue;
            const std::string pane(words->first);
            auto f = parse_pipe_facts(words->second);
            if (!f || !left_over(*f, false)) continue;
            const std::string off =
                tmux::control::command_line({"pipe-pane", "-t", pane}) + " ; " +
                tmux::control::command_line({"set-option", "-p", "-u", "-t", pane, std::string(kPipeOption)}) + " ; " +
                tmux::control::command_line({"display-message", "-p", std::string(kTakenOff)});
            std::vector<std::string> take_off{"if-shell", "-F", "-t", pane,
                                              "#{==:#{" + std::string(kPipeOption) + "}," + f->fifo + "}", off};
            auto ran = co_await tmux::run_tmux_once(std::move(take_off), kSetupLimit);
            if (ran.ok() && ran->status.success() && text::trim(ran->out) == kTakenOff)
                diagnostic("[pty-bridge] took off the pipe an earlier run left on " + pane);
        }
    }

    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(fifo_base, ec), end; !ec && it != end; it.increment(ec)) {
        auto owner = dir_owner(it->path().filename().string());
        if (!owner || *owner == ::getpid() || !process_gone(*owner)) continue;
        struct stat info;
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) continue;
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        if (!gone) removed.push_back(it->path());
    }
    co_return removed;
}

ChangeSignal::~ChangeSignal() {
    if (!state_) return;
    state_->closing = true;
    state_->release();
}

const fs::path& ChangeSignal::directory() const { return state_->dir; }

}  // namespace skiv::pty_bridge
