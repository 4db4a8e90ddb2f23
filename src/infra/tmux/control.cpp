#include "infra/tmux/control.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/steady_timer.hpp>

#include "infra/tmux/runner.hpp"
#include "util/async_event.hpp"
#include "util/log.hpp"

namespace skiv::tmux::control {

namespace asio = boost::asio;

struct Call {
    std::vector<std::string> args;
    std::string line;
    std::string server;  // which tmux server the environment named
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point deadline;
    bool begun = false;  // tmux opened its answer block
    std::optional<Result<proc::Output>> outcome;
    AsyncEvent done;
    // On the clients' thread only: the expiry of the limit, and the client
    // the command was written to, if any.
    std::optional<boost::asio::steady_timer> expiry;
    std::weak_ptr<struct Client> client;
};

namespace {

using Clock = std::chrono::steady_clock;
// After a client could not attach, commands run as processes for this long
// before another client is tried.
constexpr std::chrono::seconds kRetryAttachAfter{1};

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Which tmux server a command goes to: the one the environment names now.
std::string server_key() { return env_or_empty("TMUX") + '\n' + env_or_empty("TMUX_TMPDIR"); }

bool plain_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '@' ||
           c == '=' || c == ':' || c == '_' || c == '.' || c == '/' || c == ',' || c == '+' || c == '-';
}

void complete(const std::shared_ptr<Call>& call, Result<proc::Output> outcome) {
    if (call->outcome) return;
    if (call->expiry) call->expiry->cancel();
    call->outcome.emplace(std::move(outcome));
    call->done.set();
}

proc::Output block_output(bool ok, std::string text) {
    proc::Output out;
    out.status.code = ok ? 0 : 1;
    if (ok) out.out = std::move(text);
    else out.err = std::move(text);
    return out;
}

}  // namespace

struct Client {
    std::string server;
    std::optional<proc::Child> child;
    std::deque<std::shared_ptr<Call>> inflight;  // written, not yet answered
    std::string outbox;
    bool writing = false;
    bool dead = false;
    bool attached = false;  // the attach itself answered with success
    bool seen_first_block = false;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);  // reaped
};

namespace {

SkivError shut_down_error() { return SkivError::tmux("the program is ending: tmux takes no more commands from it"); }

class Service {
public:
    Service() : work_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}

    std::shared_ptr<Call> submit(std::vector<std::string> args, TimeLimit limit) {
        auto call = std::make_shared<Call>();
        call->line = command_line(args);
        call->args = std::move(args);
        call->server = server_key();
        call->limit = limit_or_default(limit);
        call->deadline = Clock::now() + call->limit;
        ++submitted_;
        std::lock_guard g(mutex_);
        if (closed_) {
            complete(call, shut_down_error());
            return call;
        }
        queue_.push_back(call);
        if (!scheduled_) {
            scheduled_ = true;
            asio::post(ioc_, [this] { pump(); });
        }
        return call;
    }

    asio::any_io_executor executor() { return ioc_.get_executor(); }

    // Every command still queued or unanswered fails, every later one fails
    // at once; each client's input closes, and a client still there when
    // `limit` is up is killed. Then the thread ends. Commands running as a
    // tmux process of their own get the same time to end.
    void shut_down(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        std::deque<std::shared_ptr<Call>> queued;
        {
            std::lock_guard g(mutex_);
            if (closed_) return;
            closed_ = true;
            queued.swap(queue_);
        }
        std::promise<std::vector<std::shared_ptr<Client>>> closing;
        asio::post(ioc_, [&] {
            for (auto& call : queued) complete(call, shut_down_error());
            std::vector<std::shared_ptr<Client>> open;
            for (auto& [server, client] : clients_) {
                client->dead = true;
                client->outbox.clear();
                if (client->child->has_in()) client->child->close_in();
                for (auto& call : client->inflight) complete(call, shut_down_error());
                client->inflight.clear();
                open.push_back(client);
            }
            clients_.clear();
            for (auto& [server, waiting] : alone_)
                for (auto& call : waiting) complete(call, shut_down_error());
            closing.set_value(std::move(open));
        });
        std::vector<std::shared_ptr<Client>> open = closing.get_future().get();
        auto all_ended = [&] {
            for (auto& c : open)
                if (!c->ended->load()) return false;
            return alone_running_.load() == 0;
        };
        while (!all_ended() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A client whose server does not answer (stopped, hung) would wait
        // for it for ever; not reaped yet, so its id is still its own. (Such
        // a server holds the client's output open: its end is not seen here,
        // and the process's own end reaps it.)
        std::promise<void> killed;
        asio::post(ioc_, [&] {
            for (auto& c : open)
                if (!c->ended->load() && c->child) ::kill(c->child->pid(), SIGKILL);
            killed.set_value();
        });
        killed.get_future().wait();
        work_.reset();
        ioc_.stop();
        if (thread_.joinable()) thread_.join();
    }

    bool closed() {
        std::lock_guard g(mutex_);
        return closed_;
    }

    void close_all(std::chrono::milliseconds limit) {
        if (closed()) return;
        std::promise<std::vector<std::shared_ptr<std::atomic<bool>>>> closing;
        asio::post(ioc_, [&] {
            std::vector<std::shared_ptr<std::atomic<bool>>> ended;
            for (auto& [server, client] : clients_) {
                client->dead = true;
                client->outbox.clear();
                if (client->child->has_in()) client->child->close_in();
                ended.push_back(client->ended);
            }
            closing.set_value(std::move(ended));
        });
        auto ended = closing.get_future().get();
        const auto until = Clock::now() + limit;
        for (auto& e : ended)
            while (!e->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    Stats stats() {
        Stats s;
        s.commands = submitted_.load();
        s.clients_started = started_.load();
        s.fallbacks = fallbacks_.load();
        s.timeouts = timeouts_.load();
        if (closed()) return s;
        std::promise<pid_t> pid;
        const std::string server = server_key();
        asio::post(ioc_, [&] {
            auto it = clients_.find(server);
            pid.set_value(it != clients_.end() && !it->second->dead && it->second->child ? it->second->child->pid()
                                                                                         : -1);
        });
        s.current_pid = pid.get_future().get();
        return s;
    }

private:
    // On the service thread from here on.
    void pump() {
        std::deque<std::shared_ptr<Call>> calls;
        {
            std::lock_guard g(mutex_);
            calls.swap(queue_);
            scheduled_ = false;
        }
        for (auto& call : calls) dispatch(call);
    }

    void dispatch(const std::shared_ptr<Call>& call) {
        call->expiry.emplace(ioc_, call->deadline);
        call->expiry->async_wait([this, call](boost::system::error_code ec) {
            if (!ec) expire(call);
        });
        // Behind commands running as processes of their own, this one waits
        // its turn there too, so tmux still runs them in their order.
        std::shared_ptr<Client> client = alone_.count(call->server) ? nullptr : client_for(call->server);
        if (!client) {
            fallback(call);
            return;
        }
        call->client = client;
        client->inflight.push_back(call);
        client->outbox += call->line;
        client->outbox += '\n';
        if (!client->writing) {
            client->writing = true;
            asio::co_spawn(ioc_, write_loop(client), asio::detached);
        }
    }

    std::shared_ptr<Client> client_for(const std::string& server) {
        auto it = clients_.find(server);
        if (it != clients_.end() && !it->second->dead) return it->second;
        auto wait = retry_at_.find(server);
        if (wait != retry_at_.end() && Clock::now() < wait->second) return nullptr;

        proc::Command cmd{"tmux", {}};
        const std::string tmux_env = env_or_empty("TMUX");
        if (!tmux_env.empty()) {
            // Inside tmux: talk to that server, and keep tmux from refusing
            // a nested attach.
            cmd.args = {"-S", tmux_env.substr(0, tmux_env.find(','))};
            cmd.env.emplace_back("TMUX", "");
        }
        for (const char* a : {"-C", "attach-session", "-f", "ignore-size,no-output"}) cmd.args.emplace_back(a);
        auto child = proc::Child::spawn(ioc_.get_executor(), cmd, proc::Stdio::Pipe, proc::Stdio::Null,
                                        proc::Stdio::Pipe);
        if (!child.ok()) {
            retry_at_[server] = Clock::now() + kRetryAttachAfter;
            return nullptr;
        }
        ++started_;
        auto client = std::make_shared<Client>();
        client->server = server;
        client->child.emplace(std::move(child).value());
        clients_[server] = client;
        asio::co_spawn(ioc_, read_loop(client), asio::detached);
        return client;
    }

    // Commands run as processes of their own go one after another, in their
    // order, per server: run side by side, the pieces of a paste re-run after
    // their client ended would reach the pane in any order.
    void fallback(const std::shared_ptr<Call>& call) {
        if (call->outcome) return;  // already timed out
        ++fallbacks_;
        call->client.reset();
        auto& waiting = alone_[call->server];
        waiting.push_back(call);
        if (waiting.size() == 1) {
            ++alone_running_;
            asio::co_spawn(ioc_, run_alone(call->server), asio::detached);
        }
    }

    asio::awaitable<void> run_alone(std::string server) {
        for (;;) {
            // The command stays first in line while it runs.
            std::shared_ptr<Call> call = alone_[server].front();
            if (!call->outcome) {
                std::vector<std::string> args = call->args;
                // What is left of the command's own limit; expire() answers
                // first when that is nothing.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(call->deadline - Clock::now());
                auto outcome = co_await run_tmux_once(std::move(args), std::max(left, std::chrono::milliseconds(1)));
                complete(call, std::move(outcome));
            }
            auto& waiting = alone_[server];
            waiting.pop_front();
            if (waiting.empty()) {
                alone_.erase(server);
                --alone_running_;
                co_return;
            }
        }
    }

    // The command's time is up without an answer: it fails, and the client
    // it waits on is killed. Its reader then sees the end and settles the
    // commands queued behind it; the next command starts a new client.
    void expire(const std::shared_ptr<Call>& call) {
        if (call->outcome) return;
        ++timeouts_;
        log::warn(kLogTarget, "tmux command timed out",
                  {{"args", log::list(call->args)}, {"limit_ms", std::to_string(call->limit.count())}});
        complete(call, SkivError::tmux(timed_out_text(call->args, call->limit)));
        if (auto client = call->client.lock()) retire(client);
    }

    void retire(const std::shared_ptr<Client>& client) {
        if (client->dead) return;
        // The commands behind are settled at once, so none submitted later
        // runs on a new client ahead of them.
        settle_dead(client);
        // Not reaped before its reader ends, so the id is still its own.
        if (client->child) ::kill(client->child->pid(), SIGKILL);
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Client> client) {
        while (!client->dead && !client->outbox.empty()) {
            std::string bytes = std::move(client->outbox);
            client->outbox.clear();
            auto written = co_await client->child->write_in(std::move(bytes));
            if (!written.ok()) break;  // the reader sees the end and settles the calls
        }
        client->writing = false;
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Client> client) {
        std::string buffer;
        std::size_t scan_from = 0;
        // The block being read: its "TIME NUMBER FLAGS" and its lines.
        bool in_block = false;
        std::string block_id, block_text;
        bool block_ours = false;
        char chunk[65536];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await client->child->out().async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (n > 0) buffer.append(chunk, n);
            std::size_t start = 0;
            for (;;) {
                std::size_t nl = buffer.find('\n', scan_from);
                if (nl == std::string::npos) break;
                std::string_view line(buffer.data() + start, nl - start);
                if (in_block) {
                    if ((line.starts_with("%end ") && line.substr(5) == block_id) ||
                        (line.starts_with("%error ") && line.substr(7) == block_id)) {
                        const bool ok = line.starts_with("%end ");
                        in_block = false;
                        if (block_ours) {
                            if (!client->inflight.empty()) {
                                auto call = client->inflight.front();
                                client->inflight.pop_front();
                                complete(call, block_output(ok, std::move(block_text)));
                            }
                        } else if (!client->seen_first_block) {
                            client->seen_first_block = true;
                            client->attached = ok;
                        }
                        block_text.clear();
                    } else {
                        block_text.append(line);
                        block_text += '\n';
                    }
                } else if (line == "%exit" || line.starts_with("%exit ")) {
                    // The server lets go of the client (it is shutting down,
                    // or the session went): our end of its input closes too,
                    // or a server on its way out keeps waiting for it. Its
                    // commands are settled now, before a later one can go to
                    // a new client ahead of them.
                    settle_dead(client);
                    if (client->child->has_in()) client->child->close_in();
                } else if (line.starts_with("%begin ")) {
                    block_id = std::string(line.substr(7));
                    block_ours = block_id.ends_with(" 1");
                    in_block = true;
                    block_text.clear();
                    if (block_ours && !client->inflight.empty()) client->inflight.front()->begun = true;
                }
                start = nl + 1;
                scan_from = start;
            }
            buffer.erase(0, start);
            scan_from = buffer.size();
            if (ec || n == 0) break;
        }
        settle_dead(client);
        auto reaped = co_await client->child->wait();
        (void)reaped;
        client->ended->store(true);
    }

    void settle_dead(const std::shared_ptr<Client>& client) {
        client->dead = true;
        auto it = clients_.find(client->server);
        if (it != clients_.end() && it->second == client) clients_.erase(it);
        if (!client->attached) retry_at_[client->server] = Clock::now() + kRetryAttachAfter;
        // Commands tmux never began are run again on their own; one it began
        // may have had its effect, so it is not repeated.
        for (auto& call : client->inflight) {
            if (call->begun) complete(call, SkivError::tmux("the tmux control client ended during the command"));
            else fallback(call);
        }
        client->inflight.clear();
        client->outbox.clear();
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<Call>> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
    // Servers whose commands run as tmux processes of their own.
    std::atomic<int> alone_running_{0};
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::map<std::string, Clock::time_point> retry_at_;
    std::map<std::string, std::deque<std::shared_ptr<Call>>> alone_;  // per server, the first one running
    std::atomic<long> submitted_{0};
    std::atomic<long> started_{0};
    std::atomic<long> fallbacks_{0};
    std::atomic<long> timeouts_{0};
};

// Never destroyed: its thread and clients last as long as the process, and
// each client ends by itself when our end of its input closes.
Service& service() {
    static Service* s = new Service();
    return *s;
}

}  // namespace

std::string quote(std::string_view arg) {
    bool plain = !arg.empty();
    for (unsigned char c : arg)
        if (!plain_char(c)) plain = false;
    if (plain) return std::string(arg);
    // Single quotes keep everything as it is ('~' and '$' included); a quote
    // and control bytes go in double quotes of their own, the latter in octal.
    // So does 0xff, which tmux's reader of command lines takes for the end of
    // its input, splitting the argument there.
    std::string out;
    bool open = false;
    for (unsigned char c : arg) {
        if (c == '\'' || c < 0x20 || c == 0x7f || c == 0xff) {
            if (open) out += '\'';
            open = false;
            if (c == '\'') {
                out += "\"'\"";
            } else {
                char oct[8];
                std::snprintf(oct, sizeof oct, "\"\\%03o\"", c);
                out += oct;
            }
            continue;
        }
        if (!open) out += '\'';
        open = true;
        out += static_cast<char>(c);
    }
    if (open) out += '\'';
    return out.empty() ? std::string("''") : out;
}

std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += quote(a);
    }
    return line.empty() ? std::string("\"\"") : line;
}

std::shared_ptr<Call> submit(std::vector<std::string> args, TimeLimit limit) {
    return service().submit(std::move(args), limit);
}

asio::awaitable<Result<proc::Output>> result(std::shared_ptr<Call> call) {
    co_await call->done.wait();
    co_return *call->outcome;
}

asio::awaitable<Result<proc::Output>> run(std::vector<std::string> args, TimeLimit limit) {
    auto call = submit(std::move(args), limit);
    co_return co_await result(std::move(call));
}

asio::any_io_executor executor() { return service().executor(); }

Stats stats() { return service().stats(); }

void close_clients(std::chrono::milliseconds limit) { service().close_all(limit); }

void shut_down(std::chrono::milliseconds limit) { service().shut_down(limit); }

}  // namespace skiv::tmux::control
