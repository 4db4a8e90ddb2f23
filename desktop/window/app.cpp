/*
 * Runs a GTK main loop on the main thread beside a pool of threads sharing one Asio io_context.
 * Work for the widgets crosses over as closures in a locked queue, which an idle source drains on
 * the main loop. Page events are gathered into a batch and go to the view as one script, at once
 * or from a one-shot timer. Window signals record the geometry, and a delayed save writes it.
 * Shutdown depends on order: main loop, window, queue, the owner's hook, then the threads, because
 * tasks and timers hold plain pointers into the state.
 */
#include "window/app.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/text.hpp"
#include "window/display_probe.hpp"
#include "window/painting.hpp"
#include "window/state.hpp"

namespace skiv::window {

// ---- main-thread queue -------------------------------------------------------

void MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the task goes when the caller's copy does, outside the lock
    tasks_.push_back(std::move(task));
    // source_ is non-zero while a drain is pending, so ten posts in a row share one idle source
    // and run as one batch.
    if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
}

void MainQueue::close() {
    // Declared outside the locked block so that the closures are destroyed after the mutex is
    // released. Destroying one can post again, as the bridge's PendingReply does, and post() takes
    // the same mutex.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
        // The idle source holds a plain pointer to this queue, so it must not stay behind in the
        // main loop.
        if (source_) g_source_remove(source_);
        source_ = 0;
    }
}

gboolean MainQueue::drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(queue->mutex_);
        batch.swap(queue->tasks_);
        // Cleared under the lock together with the swap: a post made from now on, even by a task
        // of this batch, starts a new source and runs in a later drain.
        queue->source_ = 0;
    }
    // Runs without the lock, in posting order, so a task may itself call post().
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
}

// ---- state -------------------------------------------------------------------

int App::State::threads_wanted() {
    // hardware_concurrency() may answer 0 when the count is unknown; that and a single core both
    // give 2 threads, while 8 cores give 8.
    return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

// A destroyed window keeps its entry but has a null widget, so it counts as not found.
Window* App::State::find(std::string_view label) {
    for (auto& w : windows)
        if (w.label == label && w.widget) return &w;
    return nullptr;
}

namespace {

constexpr int kWidth = 1200;
constexpr int kHeight = 800;
constexpr int kMinWidth = 800;
constexpr int kMinHeight = 600;
constexpr guint kSaveDelayMs = 250;
// How long work still running at the end may take to finish, and then to
// leave the runtime once it is stopped.
constexpr std::chrono::milliseconds kRuntimeFinishLimit{1500};
// With the limit above, end_runtime waits about 2.5 seconds at most for the threads to leave
// run().
constexpr std::chrono::milliseconds kRuntimeStopLimit{1000};

std::string self_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("skiv") : p.string();
}

void say_no_display() {
    std::string exe = self_path();
    std::fprintf(stderr,
                 "skiv: no display to open the window on (DISPLAY or WAYLAND_DISPLAY is unset or cannot be reached).\n"
                 "Start it in a graphical session, or on a virtual display:\n"
                 "    xvfb-run -a %s\n"
                 "The tool server needs no display: %s --mcp\n",
                 exe.c_str(), exe.c_str());
}

// Any overlap is enough. With a single 1920 x 1080 monitor at 0,0, a window saved at x = 1920
// misses it and gets centred, while one at x = 1900 still shows a 20 pixel strip and keeps its
// place.
bool on_some_monitor(const Geometry& g) {
    GdkDisplay* display = gdk_display_get_default();
    GdkRectangle want{g.x, g.y, g.width, g.height};
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (gdk_rectangle_intersect(&want, &area, nullptr)) return true;
    }
    return false;
}

// ---- window state tracking ---------------------------------------------------

void save_now(Window& w) {
    if (w.save_timer) {
        g_source_remove(w.save_timer);
        w.save_timer = 0;
    }
    save_geometry(w.label, w.geometry);
}

void schedule_save(Window& w) {
    // A running timer is not restarted, so a long drag is saved about every 250 ms and not only at
    // its end. The timer writes the geometry as it stands when it fires.
    if (w.save_timer) return;
    w.save_timer = g_timeout_add(kSaveDelayMs, [](gpointer data) -> gboolean {
        auto& win = *static_cast<Window*>(data);
        // GLib drops the source on return; an id left here would block later saves and be passed
        // to g_source_remove after its source is gone.
        win.save_timer = 0;
        save_geometry(win.label, win.geometry);
        return G_SOURCE_REMOVE;
    }, &w);
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    // While maximized, the last normal position and size are kept, so the saved record still says
    // what to return to.
    if (!w.geometry.maximized) {
        gtk_window_get_position(GTK_WINDOW(widget), &w.geometry.x, &w.geometry.y);
        gtk_window_get_size(GTK_WINDOW(widget), &w.geometry.width, &w.geometry.height);
    }
    schedule_save(w);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    // This event also reports other state changes, such as focus; only a flip of the maximized bit
    // needs a save.
    if (maximized != w.geometry.maximized) {
        w.geometry.maximized = maximized;
        schedule_save(w);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    save_now(*static_cast<Window*>(data));
    // FALSE lets GTK go on to destroy the window, which leads to on_destroy.
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    // gtk_widget_destroy sends no delete-event, so a close asked for by the page gets its pending
    // save written here. It also removes the timer.
    if (w.save_timer) save_now(w);
    w.widget = nullptr;
    w.view = nullptr;
    // run() also destroys the window after the main loop has returned, when there is no loop left
    // to quit.
    if (gtk_main_level() > 0) gtk_main_quit();
}

void on_close_request(WebKitWebView*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.widget) gtk_widget_destroy(w.widget);
}

void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    std::fprintf(stderr, "[skiv-app] the page's web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit or request");
}

WebKitWebContext* make_context() {
    std::string data = (std::filesystem::path(g_get_user_data_dir()) / "skiv" / "webview").string();
    std::string cache = (std::filesystem::path(g_get_user_cache_dir()) / "skiv" / "webview").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    register_app_scheme(context);
    return context;
}

// The page's own background (its body's colour). The window and the view
// show it from the first frame, not white until WebKit has painted the page.
constexpr GdkRGBA kPageBackground{0x0d / 255.0, 0x0d / 255.0, 0x1a / 255.0, 1.0};
// The same colour as kPageBackground; change the two together.
constexpr const char* kWindowCss = "window { background-color: #0d0d1a; }";

void paint_page_background(GtkWidget* window, WebKitWebView* view) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    webkit_web_view_set_background_color(view, &kPageBackground);
}

// The window "main": hidden, at its saved geometry or centred at 1200 x 800.
void build_main_window(App::State& state) {
    // Signal handlers, the bridge and the save timer keep this element's address, so the container
    // must not reallocate while they live. Another window would need more than this one slot.
    state.windows.reserve(1);
    Window& w = state.windows.emplace_back();
    w.label = "main";

    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, "Skiv");
    GdkGeometry limits{};
    limits.min_width = kMinWidth;
    limits.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);

    w.geometry = {0, 0, kWidth, kHeight, false};
    std::optional<Geometry> saved = load_geometry(w.label);
    if (saved) {
        // Raised before the copy and the monitor test, so both see the corrected size: a saved 640
        // x 480 becomes 800 x 600.
        saved->width = std::max(saved->width, kMinWidth);
        saved->height = std::max(saved->height, kMinHeight);
        w.geometry = *saved;
    }
    gtk_window_set_default_size(window, w.geometry.width, w.geometry.height);
    if (saved && on_some_monitor(*saved)) {
        gtk_window_move(window, saved->x, saved->y);
    } else {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (saved && saved->maximized) gtk_window_maximize(window);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(content, state, w);
    // The context, content manager and automation flag can be set only at construction. The bridge
    // is already in the content manager, so its scripts are there for the first load.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              state.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    w.widget = widget;
    w.view = WEBKIT_WEB_VIEW(view);
    if (state.software_painting) composite_damage_only(w.view);
    paint_page_background(widget, w.view);
    guard_navigation(w.view);
    g_signal_connect(view, "close", G_CALLBACK(on_close_request), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);

    gtk_container_add(GTK_CONTAINER(widget), view);
    gtk_widget_show(view);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), &w);

    // Loading comes last, once the bridge, the navigation guard and the signal handlers are in
    // place.
    webkit_web_view_load_uri(w.view, kStartUri);
}

// Waits until every thread of the runtime has left run(), for at most `limit`.
bool runtime_threads_done(App::State& s, std::chrono::milliseconds limit) {
    std::unique_lock lock(s.threads_mutex);
    // Answers at once if the count is already zero; on a timeout the result is the condition's
    // value at that moment.
    return s.threads_done.wait_for(lock, limit, [&s] { return s.threads_running == 0; });
}

// The runtime's end, after on_end has stopped the background work: what is
// still running finishes, for a short while, and then the runtime stops.
// Coroutines still suspended then go with the runtime's executor, when the
// app is destroyed, freeing their frames. Only a thread stuck inside a
// handler past both limits ends the process at once.
void end_runtime(App::State& s) {
    // Without the work guard, run() returns as soon as nothing is left to do, so an idle runtime
    // ends here without waiting out the limit.
    s.work.reset();
    bool done = runtime_threads_done(s, kRuntimeFinishLimit);
    if (!done) {
        // Handlers already running still finish; queued ones are no longer started.
        s.io.stop();
        done = runtime_threads_done(s, kRuntimeStopLimit);
    }
    // _exit does not flush the stdio buffers, so it is done beforehand.
    std::fflush(stdout);
    std::fflush(stderr);
    if (!done) ::_exit(0);
    // A thread lowers the count just before it returns, so it may still hold the mutex in the
    // state; join waits until it is really gone.
    for (auto& t : s.threads) t.join();
    s.threads.clear();
}

gboolean quit_on_signal(gpointer) {
    gtk_main_quit();
    // GLib calls this from the main loop, not inside the signal handler. The source stays
    // installed so that run() can remove it by its id.
    return G_SOURCE_CONTINUE;
}

}  // namespace

// ---- App ---------------------------------------------------------------------

App::App() : state_(std::make_unique<State>(*this)) {}

// Defined here because unique_ptr needs the complete State to delete it.
App::~App() = default;

boost::asio::io_context& App::runtime() { return state_->io; }

void App::post(std::function<void()> task) { state_->main.post(std::move(task)); }

void deliver_pending(App::State& s) {
    std::string script = s.events.take_script();
    // An empty batch leaves last_delivery alone, so it does not delay the next one. That happens
    // when a command's answer has already flushed the events a timer was set for.
    if (script.empty()) return;
    s.last_delivery = std::chrono::steady_clock::now();
    for (auto& w : s.windows)
        if (w.view) deliver_script(w.view, script);
}

namespace {

// Main thread: a delivery at once, or when the period since the last is over.
void schedule_delivery(App::State& s) {
    // The pending timer will take whatever has been added by the time it fires.
    if (s.delivery_timer) return;
    auto wait = delivery_delay(s.last_delivery, std::chrono::steady_clock::now());
    if (wait.count() == 0) {
        deliver_pending(s);
        return;
    }
    s.delivery_timer = g_timeout_add(static_cast<guint>(wait.count()), [](gpointer data) -> gboolean {
        auto& state = *static_cast<App::State*>(data);
        state.delivery_timer = 0;
        deliver_pending(state);
        return G_SOURCE_REMOVE;
    }, &s);
}

}  // namespace

void App::emit(std::string event, std::string payload_json) {
    State* s = state_.get();
    // When add() answers false, nothing is posted and the event stays with the batch.
    if (s->events.add(std::move(event), std::move(payload_json))) post([s] { schedule_delivery(*s); });
}

std::optional<std::string> App::set_title(std::string title) {
    State* s = state_.get();
    // GTK expects titles in UTF-8, so other bytes are converted before the text is posted.
    if (!text::is_valid_utf8(title)) title = text::lossy_utf8(title);
    post([s, title = std::move(title)] {
        // Looked up inside the task, on the main thread, since the window may be gone by the time
        // it runs.
        if (Window* w = s->find("main")) gtk_window_set_title(GTK_WINDOW(w->widget), title.c_str());
    });
    return std::nullopt;
}

void App::show_and_focus() {
    State* s = state_.get();
    post([s] {
        Window* w = s->find("main");
        if (!w) return;
        gtk_widget_show(w->widget);
        gtk_window_present(GTK_WINDOW(w->widget));
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
    });
}

bool App::open_display(int& argc, char**& argv) {
    State& s = *state_;
    if (s.display_open) return true;
    g_set_prgname("skiv");
    g_set_application_name("Skiv");
    // The probe goes first; GTK is initialised only if it succeeds.
    if (!display_reachable(argc, argv) || !gtk_init_check(&argc, &argv)) {
        say_no_display();
        return false;
    }
    s.display_open = true;
    return true;
}

int App::run(int argc, char** argv) {
    State& s = *state_;
    s.automation = automation_requested(argc, argv);
    // Benchmarks pass a descriptor to hear when the page's first command is
    // answered; it is not handed on to the programs we start.
    if (const char* fd = std::getenv("SKIV_STARTUP_FD"); fd && std::atoi(fd) > 2) {
        // Descriptors 0 to 2 are refused, and atoi turns text that is no number into 0: "7" is
        // used, "2" and "abc" are ignored.
        report_first_answer_to(std::atoi(fd));
        ::unsetenv("SKIV_STARTUP_FD");
    }

    // Before the toolkit starts any thread: it sets the environment.
    s.software_painting = choose_painting();
    if (!open_display(argc, argv)) return 1;

    // Must exist before the threads start, or run() would find nothing to do and return at once.
    s.work.emplace(s.io.get_executor());
    int count = State::threads_wanted();
    // Set before the first thread exists, so a thread that ends early cannot have its decrement
    // overwritten.
    s.threads_running = count;
    for (int i = 0; i < count; ++i) {
        s.threads.emplace_back([&s] {
            s.io.run();
            std::lock_guard lock(s.threads_mutex);
            if (--s.threads_running == 0) s.threads_done.notify_all();
        });
    }

    s.context = make_context();
    if (s.automation) enable_automation(s.context, s);
    build_main_window(s);
    if (hooks.on_setup) hooks.on_setup(*this);

    guint sigint = g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
    guint sigterm = g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
    gtk_main();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (s.delivery_timer) g_source_remove(s.delivery_timer);
    s.delivery_timer = 0;

    for (auto& w : s.windows) {
        // Saving here clears the timer, so on_destroy does not write a second time. After a normal
        // close the widget is already null and both steps are skipped.
        if (w.save_timer) save_now(w);
        if (w.widget) gtk_widget_destroy(w.widget);
    }

    // The end, in this order: no more calls come (the main loop is over) and
    // nothing more goes to the page; the owner stops its background work
    // (bounded); then the runtime ends, before anything it uses is freed.
    s.main.close();
    // The queue is closed by now and drops new tasks, so the hook must not wait for anything it
    // posts to the main thread.
    if (hooks.on_end) hooks.on_end(*this);

    end_runtime(s);
    return 0;
}

}  // namespace skiv::window
