#pragma once
// What the window layer's parts share; internal to desktop/window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "window/app.hpp"
#include "window/event_batch.hpp"
#include "window/window_state.hpp"

namespace skiv::window {

// The page's origin: our own URI scheme, served from memory.
inline constexpr const char* kScheme = "skiv";
inline constexpr const char* kOrigin = "skiv://app";
inline constexpr const char* kStartUri = "skiv://app/index.html";

// Tasks handed to the main thread, run in the order they were posted.
class MainQueue {
public:
    void post(std::function<void()> task);
    // Once the main loop has ended: what is waiting and what comes later is
    // dropped, as nothing runs it any more.
    void close();

private:
    static gboolean drain(gpointer self);
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    guint source_ = 0;  // the idle source that drains, while one is scheduled
    bool closed_ = false;
};

struct Window {
    std::string label;
    GtkWidget* widget = nullptr;  // GtkWindow; null once destroyed
    WebKitWebView* view = nullptr;
    Geometry geometry;            // last known normal (not maximised) geometry
    unsigned save_timer = 0;
};

struct App::State {
    explicit State(App& app) : app(app), io(threads_wanted()) {}
    static int threads_wanted();

    App& app;
    MainQueue main;
    EventBatch events;
    // Main thread only: the last delivery of events, and the timer of the next.
    std::chrono::steady_clock::time_point last_delivery{};
    guint delivery_timer = 0;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::mutex threads_mutex;
    std::condition_variable threads_done;
    int threads_running = 0;

    WebKitWebContext* context = nullptr;
    std::vector<Window> windows;  // "main" only; reserved up front, never reallocated
    bool automation = false;
    bool display_open = false;
    bool software_painting = false;  // no GPU: see painting.hpp

    Window* find(std::string_view label);
};

// Parts of the layer, each in its own file.
void register_app_scheme(WebKitWebContext* context);
void install_bridge(WebKitUserContentManager* manager, App::State& state, Window& window);
// Start-up measurements: one line goes to `fd` once the page's first command
// has been answered, and `fd` is closed.
void report_first_answer_to(int fd);
// Runs a script of the event batch in the page's main frame.
void deliver_script(WebKitWebView* view, const std::string& script);
// Main thread: every pending event into every window, in one script. A
// command's answer goes after the events sent before it, so a reply never
// overtakes them (a session created, then an older state event, would
// select another session).
void deliver_pending(App::State& s);
void guard_navigation(WebKitWebView* view);
bool automation_requested(int argc, char** argv);
void enable_automation(WebKitWebContext* context, App::State& state);

}  // namespace skiv::window
