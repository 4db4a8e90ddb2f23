/*
 * Watches tmux panes through control-mode clients and turns the lines they print into notices. One
 * background thread owns the clients and reads their output; other threads reach that state by
 * posting to it. Watches on the same server and session share one client, which is started for the
 * first of them and let go with the last. When a client ends, its remaining subscribers are told
 * Lost. Destroying the returned watch silences its subscriber first and only then posts the
 * removal.
 */
#include "infra/tmux/watch.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "infra/process/process.hpp"

namespace skiv::tmux::watch {

namespace asio = boost::asio;

namespace {

// getenv returns null for an unset variable, which must not reach the string constructor; unset
// and empty look the same to callers.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// One watch's end of the line: called only while alive, under its mutex, so
// a watch that went waits for a notice in progress and then hears no more.
struct Subscriber {
    std::string pane;
    std::mutex mutex;
    bool alive = true;
    std::function<void(Notice)> notify;

    void tell(Notice n) {
        std::lock_guard g(mutex);
        if (alive) notify(n);
    }
    void end() {
        std::lock_guard g(mutex);
        alive = false;
    }
};

// One tmux control client and the watches that share it. Apart from the ended flag, it is used
// only on the service thread and so needs no lock.
struct Client {
    std::string key;
    std::optional<proc::Child> child;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers;
    // Set once the client is on its way out: new watches no longer join it, and lines it still
    // prints cause no notices.
    bool dead = false;
    // tmux 3.3 can fail when a control client goes before its attach is
    // done: a client let go before then is closed once attached.
    bool attached = false;
    // Closing was asked for. If the attach is not done yet, the read loop closes the input when it
    // is.
    bool leaving = false;
    // Held separately from the client so that close_all can wait for it on another thread without
    // touching the client itself. It turns true after the child has been waited for.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

struct Target {
    std::string tmux_env;  // TMUX, naming the server's socket when set
    std::string key;       // server and session
};

class Service {
public:
    // The work guard keeps run() from returning while no client exists. The thread is detached and
    // uses this object for good, so a Service must not be destroyed.
    Service() : work_(asio::make_work_guard(ioc_)) {
        std::thread([this] { ioc_.run(); }).detach();
    }

    std::uint64_t add(Target target, std::string session_id, std::shared_ptr<Subscriber> sub) {
        // Drawn on the caller's thread, so that add can return it without waiting for the service
        // thread.
        const std::uint64_t id = next_id_.fetch_add(1);
        asio::post(ioc_, [this, target = std::move(target), session_id = std::move(session_id), sub, id] {
            auto it = clients_.find(target.key);
            // A dead client can still be in the table, after "%exit" for example; it is passed
            // over and start puts a new one in its place.
            std::shared_ptr<Client> client =
                it != clients_.end() && !it->second->dead ? it->second : start(target, session_id);
            if (!client) {
                // With no client there is nothing to register with, so the subscriber hears Lost
                // and is dropped here.
                sub->tell(Notice::Lost);
                return;
            }
            client->subscribers.emplace(id, sub);
        });
        return id;
    }

    void remove(std::string key, std::uint64_t id) {
        asio::post(ioc_, [this, key = std::move(key), id] {
            auto it = clients_.find(key);
            if (it == clients_.end()) return;
            // The key may by now belong to a newer client that never knew this id; the erase then
            // does nothing.
            it->second->subscribers.erase(id);
            if (it->second->subscribers.empty()) let_go(it->second);
        });
    }

    Stats stats() {
        // The posted handler uses this local by reference, which holds because get() waits for it.
        // For the same reason this must not be called on the service thread, as from within a
        // notice: the handler could never run.
        std::promise<long> live;
        asio::post(ioc_, [&] { live.set_value(static_cast<long>(clients_.size())); });
        return Stats{started_.load(), live.get_future().get()};
    }

    void close_all(std::chrono::milliseconds limit) {
        std::promise<std::vector<std::shared_ptr<std::atomic<bool>>>> closing;
        asio::post(ioc_, [&] {
            std::vector<std::shared_ptr<std::atomic<bool>>> ended;
            for (auto& [key, client] : clients_) {
                ended.push_back(client->ended);
                // Clients stay in the table here, so the iteration is not disturbed; each read
                // loop removes its own entry later.
                client->dead = true;
                close(client);
            }
            closing.set_value(std::move(ended));
        });
        auto ended = closing.get_future().get();
        // One deadline for all clients together, not one for each.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (auto& e : ended)
            while (!e->load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    // On the service thread from here on.
    std::shared_ptr<Client> start(const Target& target, const std::string& session_id) {
        proc::Command cmd{"tmux", {}};
        if (!target.tmux_env.empty()) {
            // TMUX holds the socket path, then a comma and more fields:
            // "/tmp/tmux-1000/default,42,0" gives "/tmp/tmux-1000/default". The variable is
            // blanked for the child because tmux refuses a nested attach while it is set.
            cmd.args = {"-S", target.tmux_env.substr(0, target.tmux_env.find(','))};
            cmd.env.emplace_back("TMUX", "");
        }
        // Control mode (-C) makes tmux report events as text lines, and ignore-size keeps this
        // client from affecting the size of the windows.
        for (const char* a : {"-C", "attach-session", "-f", "ignore-size", "-t"}) cmd.args.emplace_back(a);
        cmd.args.push_back(session_id);
        auto child =
            proc::Child::spawn(ioc_.get_executor(), cmd, proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Pipe);
        if (!child.ok()) return nullptr;
        ++started_;
        auto client = std::make_shared<Client>();
        client->key = target.key;
        client->child.emplace(std::move(child).value());
        // Assignment, not emplace: a dead client under the same key has to be replaced. Its own
        // read loop keeps it alive until it has finished.
        clients_[target.key] = client;
        asio::co_spawn(ioc_, read_loop(client), asio::detached);
        return client;
    }

    // Closing its input ends the client (once attached); its reader then
    // cleans up.
    static void close(const std::shared_ptr<Client>& client) {
        client->leaving = true;
        // Before the attach is done only the wish is noted. The has_in test makes a repeated call
        // harmless.
        if (client->attached && client->child->has_in()) client->child->close_in();
    }

    void let_go(const std::shared_ptr<Client>& client) {
        client->dead = true;
        // Removed at once, so that the next watch on this key starts a fresh client. The identity
        // test spares a newer client under the same key.
        auto it = clients_.find(client->key);
        if (it != clients_.end() && it->second == client) clients_.erase(it);
        close(client);
    }

    // Notifications that can change a pane without output: its size, or
    // its window or the client's session going.
    static bool changes_panes(std::string_view line) {
        for (std::string_view kind : {"%layout-change ", "%window-close ", "%unlinked-window-close ", "%session-changed "})
            if (line.starts_with(kind)) return true;
        return false;
    }

    static std::string_view pane_of(std::string_view rest) {
        // Without a space find gives npos, and substr then returns the whole text.
        const std::size_t space = rest.find(' ');
        return rest.substr(0, space);
    }

    void tell_panes(const std::shared_ptr<Client>& client, const std::set<std::string, std::less<>>& panes,
                    bool changed) {
        // Copied first: a notice may end a watch, which only posts.
        std::vector<std::shared_ptr<Subscriber>> subs;
        for (auto& [id, sub] : client->subscribers) subs.push_back(sub);
        for (auto& sub : subs) {
            // A change goes to every subscriber and replaces the output notice, so a subscriber
            // gets at most one notice per read.
            if (changed) sub->tell(Notice::Changed);
            else if (panes.count(sub->pane)) sub->tell(Notice::Output);
        }
    }

    asio::awaitable<void> read_loop(std::shared_ptr<Client> client) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await client->child->out().async_read_some(
                asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            if (n > 0) buffer.append(chunk, n);
            // A burst of output becomes one notice per pane per read.
            std::set<std::string, std::less<>> panes;
            bool changed = false;
            std::size_t start = 0;
            // Handles whole lines only. After "%output %5 a", a newline and "%out", the first line
            // is used and "%out" stays in the buffer for the next read.
            for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string_view line(buffer.data() + start, nl - start);
                if (line.starts_with("%output ")) {
                    // 8 is the length of "%output ". The set stores a copy of the pane id, so it
                    // outlives the erase of the buffer below.
                    panes.emplace(pane_of(line.substr(8)));
                } else if (line.starts_with("%extended-output ")) {
                    panes.emplace(pane_of(line.substr(17)));
                } else if (line == "%exit" || line.starts_with("%exit ")) {
                    client->dead = true;
                    // Set before close, which would otherwise leave the input open if tmux exits
                    // before the attach was answered.
                    client->attached = true;
                    close(client);
                } else if (!client->attached && (line.starts_with("%end ") || line.starts_with("%error "))) {
                    // The attach's own answer.
                    client->attached = true;
                    // Carries out a close that was asked for while the attach was still under way.
                    if (client->leaving) close(client);
                } else if (changes_panes(line)) {
                    changed = true;
                }
            }
            buffer.erase(0, start);
            if (!client->dead && (changed || !panes.empty())) tell_panes(client, panes, changed);
            // Tested only now, so that bytes delivered together with an error are still handled.
            if (ec || n == 0) break;
        }
        // The client is marked dead and taken out of the table before anyone hears Lost, so a
        // watch started in answer cannot join it.
        client->dead = true;
        auto it = clients_.find(client->key);
        if (it != clients_.end() && it->second == client) clients_.erase(it);
        auto subs = std::move(client->subscribers);
        client->subscribers.clear();
        for (auto& [id, sub] : subs) sub->tell(Notice::Lost);
        auto reaped = co_await client->child->wait();
        (void)reaped;
        // Comes after the wait, so close_all returns early only when the child processes are
        // really gone.
        client->ended->store(true);
    }

    // Declared before work_, which is built from it: members are initialised in this order.
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<long> started_{0};
};

// Never destroyed, as the command client's service.
Service& service() {
    static Service* s = new Service();
    return *s;
}

class Registration : public Watch {
public:
    Registration(std::string key, std::shared_ptr<Subscriber> sub, std::uint64_t id)
        : key_(std::move(key)), sub_(std::move(sub)), id_(id) {}
    ~Registration() override {
        // The order matters: after end() returns no notice is running or will start, even though
        // the removal happens later on the service thread.
        sub_->end();
        service().remove(std::move(key_), id_);
    }

private:
    std::string key_;
    std::shared_ptr<Subscriber> sub_;
    std::uint64_t id_;
};

}  // namespace

std::unique_ptr<Watch> watch(std::string session_id, std::string pane_id, std::function<void(Notice)> notify) {
    Target target;
    target.tmux_env = env_or_empty("TMUX");
    // Watches share a client only if all three parts agree. With both variables unset, session
    // "$1" gives two newlines followed by "$1".
    target.key = target.tmux_env + '\n' + env_or_empty("TMUX_TMPDIR") + '\n' + session_id;
    auto sub = std::make_shared<Subscriber>();
    sub->pane = std::move(pane_id);
    sub->notify = std::move(notify);
    // Copied before target is moved into add; the registration needs the same key to find the
    // client again.
    const std::string key = target.key;
    // From here on notify may be called on the service thread, even before watch has returned.
    const std::uint64_t id = service().add(std::move(target), std::move(session_id), sub);
    return std::make_unique<Registration>(key, std::move(sub), id);
}

Stats stats() { return service().stats(); }

void close_clients(std::chrono::milliseconds limit) { service().close_all(limit); }

}  // namespace skiv::tmux::watch
