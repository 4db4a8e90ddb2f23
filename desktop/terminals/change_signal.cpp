// The pipe of ours on a pane that tells its relay when the pane wrote output.
#include "terminals/change_signal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/tmux/control.hpp"
#include "infra/tmux/runner.hpp"
#include "terminals/terminal_io.hpp"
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
fs::path base_directory() {
    const char* tmp = ::getenv("TMPDIR");
    if (!tmp || tmp[0] != '/') return "/tmp";
    const std::string_view dir(tmp);
    for (char c : dir) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) return "/tmp";
    }
    return fs::path(dir);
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
    const std::string q = shell_quote(fifo);
    return "[ -p " + q + " ] && exec >>" + q + " && printf . && exec cat";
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

std::unique_ptr<ChangeSignal> given_up(ChangeSignal::State& st, const std::string& why) {
    diagnostic("[pty-bridge] no change signal for " + st.pane_id + " (" + why + "): polled instead");
    st.release();
    return nullptr;
}

}  // namespace

asio::awaitable<std::unique_ptr<ChangeSignal>> ChangeSignal::open(asio::any_io_executor strand, std::string pane_id,
                                                                 std::function<void(Notice)> notify) {
    auto st = std::make_shared<State>(strand);
    st->pane_id = pane_id;
    st->notify = std::move(notify);
    std::string dir = (base_directory() / "skiv-pane-XXXXXX").string();
    if (!::mkdtemp(dir.data())) co_return given_up(*st, std::string("mkdtemp: ") + std::strerror(errno));
    st->dir = dir;
    const std::string fifo = (st->dir / "out").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) co_return given_up(*st, std::string("mkfifo: ") + std::strerror(errno));
    // Open before tmux starts the writer, whose open would wait for a reader.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) co_return given_up(*st, std::string("open: ") + std::strerror(errno));
    st->fifo.assign(fd);

    const std::string pipe = tmux::control::command_line({"pipe-pane", "-O", "-t", pane_id, pipe_command(fifo)});
    const std::string piped = tmux::control::command_line({"display-message", "-p", std::string(kPiped)});
    std::vector<std::string> setup{"if-shell", "-F", "-t", pane_id, "#{pane_pipe}", piped, pipe};
    auto ran = co_await tmux::run_tmux_once(std::move(setup), kSetupLimit);
    if (!ran.ok()) co_return given_up(*st, ran.error().message());
    if (!ran->status.success()) co_return given_up(*st, text::trimmed(text::lossy_utf8(ran->err)));
    if (text::trim(ran->out) == kPiped) co_return given_up(*st, "the pane has a pipe of its own");

    asio::co_spawn(strand, read_loop(st), asio::detached);
    co_return std::make_unique<ChangeSignal>(st);
}

asio::awaitable<void> ChangeSignal::close() {
    auto st = state_;
    if (!st || st->closing) co_return;
    st->closing = true;
    // A writer that left since the last wake means the pane's pipe is no
    // longer ours; a writer not yet seen is ours still on its way.
    if (!st->lost && st->ready) {
        bool got = false;
        st->lost = st->drain(got);
    }
    if (!st->lost) {
        // Sent, not waited for: a relay stops also when the window closes,
        // and nothing may wait on an answer that outlives the window's
        // executors. A pane that went away took its pipe along.
        tmux::control::submit({"pipe-pane", "-t", st->pane_id});
    }
    st->release();
}

ChangeSignal::~ChangeSignal() {
    if (!state_) return;
    state_->closing = true;
    state_->release();
}

const fs::path& ChangeSignal::directory() const { return state_->dir; }

}  // namespace skiv::pty_bridge
