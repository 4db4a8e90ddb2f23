// The page stays on our own origin. A click on a link that opens a new window
// (target "_blank") to an http, https, mailto or tel address goes to the
// system's default program instead; other new windows are left to the web
// view, which opens none.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "window/state.hpp"

namespace skiv::window {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool is_own(std::string_view uri) {
    std::string_view origin = kOrigin;
    if (starts_with(uri, origin) && uri.size() > origin.size() && uri[origin.size()] == '/') return true;
    // Frames without a document of their own share the page's origin.
    return uri == "about:blank" || uri == "about:srcdoc";
}

bool is_external(std::string_view uri) {
    for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"})
        if (starts_with(uri, prefix)) return true;
    return false;
}

void opened(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        std::fprintf(stderr, "[skiv-app] cannot open %s: %s\n", static_cast<char*>(data), error->message);
        g_error_free(error);
    }
    g_free(data);
}

// SKIV_URL_OPENER names a program to run with the address instead of the
// system's default handler (tests use it).
void open_external(const char* uri) {
    const char* opener = std::getenv("SKIV_URL_OPENER");
    if (opener && *opener) {
        const char* argv[] = {opener, uri, nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           &error)) {
            std::fprintf(stderr, "[skiv-app] cannot open %s: %s\n", uri, error->message);
            g_error_free(error);
        }
        return;
    }
    g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, opened, g_strdup(uri));
}

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";

    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        const char* target = webkit_navigation_action_get_frame_name(action);
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        if (link && target && std::strcmp(target, "_blank") == 0 && is_external(uri)) {
            open_external(uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    if (is_own(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

void guard_navigation(WebKitWebView* view) { g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr); }

}  // namespace skiv::window
