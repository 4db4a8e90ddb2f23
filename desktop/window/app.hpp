#pragma once
// The desktop window: a GTK main loop on the main thread that owns the window
// "main" and its web view, beside a multi-threaded Asio runtime for command
// bodies and background work. The page reaches the backend only through named
// commands (on_call) and receives named events (emit).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace skiv::window {

class App;

// Answers one command call: `ok` with the command's value as JSON text (an
// empty text counts as null), or not `ok` with the failure's plain text, which
// the page's promise rejects with. Call it once, from any thread; later calls
// are ignored, and a reply dropped unanswered rejects the call.
using Reply = std::function<void(bool ok, std::string text)>;

struct Hooks {
    // One call from the page: the command name and its argument object as JSON
    // text. Runs on the main thread and must not block: start the work (for
    // example on App::runtime()) and return. Return false when `name` is no
    // command; the window then answers with its own not-found failure and
    // `reply` must not be used.
    std::function<bool(const std::string& name, const std::string& args_json, Reply reply)> on_call;
    // Once, on the main thread, when the window "main" exists (still hidden)
    // and before the main loop runs.
    std::function<void(App& app)> on_setup;
    // Once, on the main thread, after the main loop has ended (the window
    // closed, or SIGINT or SIGTERM came) and while the runtime still runs:
    // stop the background work and wait for it, within a few seconds. Then
    // the runtime ends, and what is still suspended on it goes with it.
    std::function<void(App& app)> on_end;
};

class App {
public:
    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Hooks hooks;

    // Opens the display (GTK's own arguments are taken out of argc/argv).
    // Without one it says so on standard error, with what to do instead, and
    // answers false. Call it before the process writes anything else, once,
    // on the main thread; run() calls it when it was not called.
    bool open_display(int& argc, char**& argv);

    // The whole desktop mode: opens the display, builds the window, runs the
    // main loop until the window closes or the process is asked to end, and
    // answers the exit status. Call once, on the main thread.
    int run(int argc, char** argv);

    // The runtime command bodies and background tasks run on. It runs from
    // run() until the main loop ends; work posted before that waits.
    boost::asio::io_context& runtime();

    // Sends an event to every window: handlers the page subscribed to `event`
    // receive {event, id, payload} with `payload_json` parsed. Any thread.
    void emit(std::string event, std::string payload_json);

    // Sets the title of the window "main" (nothing when it does not exist).
    // Any thread. Answers the window's refusal as text; GTK refuses none, so
    // the answer is always nothing.
    std::optional<std::string> set_title(std::string title);

    // Shows the window "main" and gives it focus. Any thread.
    void show_and_focus();

    // Runs `task` on the main thread, after everything posted before it. Any thread.
    void post(std::function<void()> task);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace skiv::window
