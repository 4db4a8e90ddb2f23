// The floor for the desktop benchmarks: the least a WebKitGTK window can do to
// answer a page's first message. One 1200 x 800 window, one web view showing a
// blank page from memory whose script posts one message; the answer goes back
// and, like skiv, a line goes to SKIV_STARTUP_FD. With --keys the page also
// answers each key with a line of it, the floor for a key's way to the screen;
// --blink and --rows show the overview's ten tiles as plain boxes (below).
// Without a GPU it paints as skiv's window then does (window/painting.hpp).

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "window/painting.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head><body><script>"
    "window.webkit.messageHandlers.floor.postMessage('first').then(() => {});"
    "</script></body></html>";

constexpr const char* kKeysPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>floor</title></head>"
    "<body style=\"margin:0;background:#0a0a0b;color:#e4e4e7;font:14px monospace\"><pre id=\"line\"></pre><script>"
    "window.webkit.messageHandlers.floor.postMessage('first').then(() => {});"
    "const line = document.getElementById('line');"
    "document.addEventListener('keydown', (e) => { line.textContent = e.key.repeat(140); });"
    "</script></body></html>";

// Ten boxes of seventeen text rows in a grid, as the overview's ten tiles. With
// --blink every box's frame and glow blink in step every 500 ms, as tiles
// wanting attention do; with --rows one box after another has all its rows
// written anew every 100 ms, so each box once a second, as ten tiles of
// `top -d 1` are.
constexpr const char* kBoxesPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>MODE</title><style>"
    "body{margin:0;background:#0a0a0b;color:#e4e4e7;font:8px monospace}"
    ".g{display:grid;grid-template-columns:repeat(4,1fr);grid-auto-rows:1fr;gap:8px;padding:8px;height:calc(100vh - 16px);"
    "box-sizing:border-box}"
    ".t{border:2px solid rgba(250,204,21,.3);border-radius:6px;overflow:hidden;min-height:0}"
    ".t.on{border-color:#facc15;box-shadow:0 0 14px rgba(250,204,21,.35)}"
    ".h{height:20px;background:#18181b}.r{white-space:pre;height:9px}"
    "</style></head><body><div class=\"g\" id=\"g\"></div><script>"
    "const mode = document.title; document.title = 'floor';"
    "const g = document.getElementById('g');"
    "let tick = 0;"
    "const row = (i, k) => `<div class=r><span>${String(1000 + (i * 37 + k) % 900).padStart(7)} user      20   0 "
    "${String(100000 + k * 7 + tick).padStart(7)}  12345 S </span><span style=\"color:#00dc64\">"
    "${(((k * 13 + i * 7 + tick) % 97) / 10).toFixed(1).padStart(5)}</span><span>   0:0${k % 10}.${tick % 100} "
    "proc${i}-${k}</span></div>`;"
    "const rows = (i) => Array.from({ length: 17 }, (_, k) => row(i, k)).join('');"
    "for (let i = 0; i < 10; i++) g.insertAdjacentHTML('beforeend', `<div class=t><div class=h>box ${i}</div>"
    "<div class=b>${rows(i)}</div></div>`);"
    "const boxes = [...document.querySelectorAll('.t')];"
    "if (mode === 'blink') { let on = true; boxes.forEach((b) => b.classList.add('on'));"
    "  setInterval(() => { on = !on; boxes.forEach((b) => b.classList.toggle('on', on)); }, 500); }"
    "if (mode === 'rows') setInterval(() => { tick++; boxes[tick % 10].lastChild.innerHTML = rows(tick % 10); }, 100);"
    "window.webkit.messageHandlers.floor.postMessage('first').then(() => {});"
    "</script></body></html>";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_null(jsc_value_get_context(message));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    if (const char* fd_text = std::getenv("SKIV_STARTUP_FD"); fd_text && *fd_text) {
        int fd = std::atoi(fd_text);
        [[maybe_unused]] auto n = ::write(fd, "answered\n", 9);
        ::close(fd);
        unsetenv("SKIV_STARTUP_FD");
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    const bool software = skiv::window::choose_painting();
    if (!gtk_init_check(&argc, &argv)) return 1;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "floor");
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    if (software) skiv::window::composite_damage_only(WEBKIT_WEB_VIEW(view));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
    if (mode == "--keys")
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kKeysPage, "about:blank");
    else if (mode == "--blink" || mode == "--rows") {
        // The page reads its mode from its title, which it then sets back.
        std::string page(kBoxesPage);
        page.replace(page.find("MODE"), 4, mode.substr(2));
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    }
    else
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
