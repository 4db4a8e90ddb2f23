// The floor for the desktop benchmarks: the least a WebKitGTK window can do to
// answer a page's first message. One 1200 x 800 window, one web view showing a
// blank page from memory whose script posts one message; the answer goes back
// and, like skiv, a line goes to SKIV_STARTUP_FD. With --keys the page also
// answers each key with a line of it, the floor for a key's way to the screen.
// Without a GPU it paints as skiv's window then does (window/painting.hpp).

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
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
    const bool keys = argc > 1 && std::string_view(argv[1]) == "--keys";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), keys ? kKeysPage : kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
