// Test automation: WebKitWebDriver starts the program with --automation (the
// tests pass it) and the address of its inspector server in
// WEBKIT_INSPECTOR_SERVER; only then may a driver take over the window's web view.

#include <cstdlib>
#include <cstring>

#include "window/state.hpp"

namespace skiv::window {
namespace {

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer data) {
    auto* state = static_cast<App::State*>(data);
    Window* main = state->find("main");
    return main ? main->view : nullptr;
}

void started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Skiv");
    webkit_application_info_set_version(info, SKIV_VERSION_MAJOR, SKIV_VERSION_MINOR, SKIV_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), data);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
    const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
    if (!server || !*server) return false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) return true;
    return false;
}

void enable_automation(WebKitWebContext* context, App::State& state) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(started), &state);
}

}  // namespace skiv::window
