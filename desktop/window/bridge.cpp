// The command bridge between the page and the backend.
//
// The page's scripts see one global object, __SKIV_BRIDGE__, defined at the
// start of our own page's top frame. Its calls travel as DOM events to a
// script in an isolated world, the only place where the message handler
// exists, which checks again that it runs in the top frame of our origin and
// posts [name, argsJson]. The answer comes back as [ok, text]. Events go the
// other way as a script in the page's main frame (event_batch.hpp).

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>

#include "util/json_write.hpp"
#include "util/text.hpp"
#include "window/page_bridge.hpp"
#include "window/state.hpp"

namespace skiv::window {
namespace {

constexpr const char* kHandler = "skiv";
constexpr const char* kWorld = "skiv-bridge";


// Isolated world: the only script that can reach the message handler.
constexpr const char* kWorldScript = R"js((() => {
  document.addEventListener("skiv-bridge-call", (e) => {
    let id, command, argsJson;
    try {
      [id, command, argsJson] = JSON.parse(String(e.detail));
    } catch {
      return;
    }
    const answer = (ok, text) =>
      document.dispatchEvent(new CustomEvent("skiv-bridge-reply", { detail: id + " " + (ok ? 1 : 0) + " " + text }));
    if (window.top !== window || location.origin !== "skiv://app")
      return answer(false, "commands are answered only for the application's own page");
    window.webkit.messageHandlers.skiv.postMessage([String(command), String(argsJson)]).then(
      (r) => answer(r[0] === true, String(r[1])),
      (err) => answer(false, String((err && err.message) || err)),
    );
  });
})();)js";

std::string valid_utf8(std::string text) {
    if (text::is_valid_utf8(text)) return text;
    return text::lossy_utf8(text);
}

int first_answer_fd = -1;  // main thread only

void report_first_answer() {
    if (first_answer_fd < 0) return;
    static constexpr char line[] = "answered\n";
    [[maybe_unused]] auto n = ::write(first_answer_fd, line, sizeof line - 1);
    ::close(first_answer_fd);
    first_answer_fd = -1;
}

// Answers are made in a JavaScript context of our own, kept for the whole
// run. The one a message arrives in is WebKit's, which drops it after ten
// seconds without messages: held until a slow command was answered, its
// machine was ended from our queue, beside the new one WebKit had made
// meanwhile. Main thread only.
JSCContext* answer_context() {
    static JSCContext* context = jsc_context_new();
    return context;
}

// Main thread only.
void send(WebKitScriptMessageReply* reply, bool ok, const std::string& text) {
    std::string clean = valid_utf8(text);
    JSCValue* value = jsc_value_new_array(answer_context(), G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING,
                                          clean.c_str(), G_TYPE_NONE);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    report_first_answer();
}

// One call's answer, shared by every copy of its Reply. The WebKit object is
// touched on the main thread only; the last copy to go answers a call that
// was never answered.
class PendingReply {
public:
    PendingReply(App::State& state, WebKitScriptMessageReply* reply)
        : state_(state), main_(state.main), reply_(webkit_script_message_reply_ref(reply)) {}

    ~PendingReply() {
        auto* reply = reply_;
        bool answered = answered_.load();
        main_.post([reply, answered] {
            if (!answered) send(reply, false, "the command ended without an answer");
            webkit_script_message_reply_unref(reply);
        });
    }

    void answer(bool ok, std::string text) {
        if (answered_.exchange(true)) return;
        // It stays referenced until the destructor's task, which runs after this one.
        auto* reply = reply_;
        App::State* state = &state_;
        main_.post([state, reply, ok, text = std::move(text)] {
            deliver_pending(*state);
            send(reply, ok, text);
        });
    }

private:
    App::State& state_;
    MainQueue& main_;
    WebKitScriptMessageReply* reply_;
    std::atomic<bool> answered_{false};
};

std::string string_at(JSCValue* array, guint index) {
    JSCValue* item = jsc_value_object_get_property_at_index(array, index);
    std::string out;
    if (jsc_value_is_string(item)) {
        char* s = jsc_value_to_string(item);
        out = s;
        g_free(s);
    }
    g_object_unref(item);
    return out;
}

struct Binding {
    App::State* state;
    Window* window;
};

bool shows_our_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    std::size_t n = std::strlen(kOrigin);
    return uri && std::strncmp(uri, kOrigin, n) == 0 && uri[n] == '/';
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    App::State& state = *binding->state;
    if (!binding->window->view || !shows_our_page(binding->window->view)) {
        send(reply, false, "commands are answered only for the application's own page");
        return TRUE;
    }
    if (!jsc_value_is_array(message)) {
        send(reply, false, "a command call is a name and an argument object");
        return TRUE;
    }
    std::string name = string_at(message, 0);
    std::string args = string_at(message, 1);

    auto pending = std::make_shared<PendingReply>(state, reply);
    Reply answer = [pending](bool ok, std::string text) { pending->answer(ok, std::move(text)); };
    bool taken = false;
    try {
        taken = state.app.hooks.on_call && state.app.hooks.on_call(name, args, answer);
    } catch (const std::exception& e) {
        pending->answer(false, e.what());
        return TRUE;
    }
    if (!taken) pending->answer(false, "Command " + name + " not found");
    return TRUE;
}

}  // namespace

void report_first_answer_to(int fd) { first_answer_fd = fd; }

void install_bridge(WebKitUserContentManager* manager, App::State& state, Window& window) {
    static const char* const allow[] = {"skiv://app/*", nullptr};
    WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* world = webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                               allow, nullptr);
    webkit_user_content_manager_add_script(manager, page);
    webkit_user_content_manager_add_script(manager, world);
    webkit_user_script_unref(page);
    webkit_user_script_unref(world);

    auto* binding = new Binding{&state, &window};
    g_signal_connect_data(manager, "script-message-with-reply-received::skiv", G_CALLBACK(on_message), binding,
                          [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld);
}

void deliver_script(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, kOrigin,
                                        nullptr, nullptr, nullptr);
}

}  // namespace skiv::window
