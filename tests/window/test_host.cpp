// The window layer with a command table of its own, for the window journeys
// and benchmarks: the real window, page and bridge, with test commands.

#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "window/app.hpp"

namespace {

using nlohmann::json;
using skiv::window::App;
using skiv::window::Reply;

json args_of(const std::string& text) {
    json args = json::parse(text, nullptr, false);
    return args.is_discarded() ? json::object() : args;
}

// This process's private memory in KiB (Private_Clean + Private_Dirty of
// /proc/self/smaps_rollup), or -1 when it cannot be read.
long private_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Private_", 0) != 0) continue;
        std::istringstream fields(line.substr(line.find(':') + 1));
        long kib = 0;
        if (fields >> kib) total = (total < 0 ? 0 : total) + kib;
    }
    return total;
}

// The terminal commands the page sent, in order.
struct TerminalCalls {
    std::mutex lock;
    json calls = json::array();
};
TerminalCalls& terminal_calls() {
    static TerminalCalls calls;
    return calls;
}

bool call(App& app, const std::string& name, const std::string& args_text, Reply reply) {
    auto& io = app.runtime();
    if (name == "echo") {
        // The argument object, as the command's value.
        boost::asio::post(io, [args_text, reply] { reply(true, args_text); });
    } else if (name == "fail") {
        boost::asio::post(io, [args = args_of(args_text), reply] {
            reply(false, args.value("message", std::string("the command failed")));
        });
    } else if (name == "emit") {
        // Sends {event, payload} as an event, then answers null.
        boost::asio::post(io, [&app, args = args_of(args_text), reply] {
            app.emit(args.value("event", std::string()), args.value("payload", json()).dump());
            reply(true, "null");
        });
    } else if (name == "emit_many") {
        // Sends {event, payload} `count` times, then answers null.
        boost::asio::post(io, [&app, args = args_of(args_text), reply] {
            std::string event = args.value("event", std::string());
            std::string payload = args.value("payload", json()).dump();
            for (int i = 0, n = args.value("count", 0); i < n; ++i) app.emit(event, payload);
            reply(true, "null");
        });
    } else if (name == "emit_bytes") {
        // Sends the bytes given in hexadecimal as the event's payload JSON, as
        // they are: invalid UTF-8 and text that is no JSON included.
        boost::asio::post(io, [&app, args = args_of(args_text), reply] {
            std::string hex = args.value("hex", std::string());
            std::string bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
                unsigned byte = 0;
                std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
                bytes.push_back(static_cast<char>(byte));
            }
            app.emit(args.value("event", std::string()), bytes);
            reply(true, "null");
        });
    } else if (name == "private_memory") {
        boost::asio::post(io, [reply] { reply(true, std::to_string(private_kib())); });
    } else if (name == "sleep") {
        // Answers `ms` after `ms` milliseconds.
        auto args = args_of(args_text);
        int ms = args.value("ms", 0);
        auto timer = std::make_shared<boost::asio::steady_timer>(io, std::chrono::milliseconds(ms));
        timer->async_wait([timer, ms, reply](const boost::system::error_code&) { reply(true, std::to_string(ms)); });
    } else if (name == "drop") {
        // Lets the reply go unanswered.
    } else if (name == "twice") {
        boost::asio::post(io, [reply] {
            reply(true, "\"first\"");
            reply(true, "\"second\"");
        });
    } else if (name == "bad_json") {
        boost::asio::post(io, [reply] { reply(true, "{not json"); });
    } else if (name == "list_workspace_tabs") {
        boost::asio::post(io, [reply] {
            reply(true, R"([{"id":"0123456789abcdef","name":"demo","root":"/tmp/demo","is_active":true},)"
                        R"({"id":"fedcba9876543210","name":"shop","root":"/tmp/shop","is_active":false}])");
        });
    } else if (name == "create_scratch_terminal") {
        boost::asio::post(io, [reply] { reply(true, "\"%1\""); });
    } else if (name == "connect_terminal" || name == "terminal_input" || name == "terminal_resize" ||
               name == "disconnect_terminal") {
        // Recorded for "terminal_calls"; a connection is always number 1.
        {
            std::lock_guard guard(terminal_calls().lock);
            terminal_calls().calls.push_back(json{{"command", name}, {"args", args_of(args_text)}});
        }
        boost::asio::post(io, [name, reply] { reply(true, name == "connect_terminal" ? "1" : "null"); });
    } else if (name == "terminal_calls") {
        boost::asio::post(io, [reply] {
            std::lock_guard guard(terminal_calls().lock);
            reply(true, terminal_calls().calls.dump());
        });
    } else if (name == "set_window_title") {
        auto args = args_of(args_text);
        boost::asio::post(io, [&app, title = args.value("title", std::string()), reply] {
            auto refused = app.set_title(title);
            reply(!refused, refused ? *refused : "null");
        });
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    App app;
    app.hooks.on_call = [&app](const std::string& name, const std::string& args, Reply reply) {
        return call(app, name, args, std::move(reply));
    };
    app.hooks.on_setup = [](App& a) { a.show_and_focus(); };
    return app.run(argc, argv);
}
