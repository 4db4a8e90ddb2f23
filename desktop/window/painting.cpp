/*
 * Looks for a usable render node, sets environment defaults for CPU painting when there is none,
 * and can switch on damage-based compositing for a view.
 */
#include "window/painting.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace skiv::window {

bool has_render_node(const std::string& dri_dir) {
    std::error_code ec;
    // The error code keeps a missing or unreadable directory from throwing; the loop then ends and
    // the answer is false.
    for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A node this process may not both read and write counts as absent.
        if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
    }
    return false;
}

bool choose_painting(const std::string& dri_dir) {
    const bool software = !has_render_node(dri_dir);
    if (software) {
        ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
        ::setenv("Malloc", "1", 0);
    }
    return software;
}

void composite_damage_only(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // Features are matched by name at run time, so a WebKit without this one leaves the settings
    // as they were.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "UseDamagingInformationForCompositing")
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

}  // namespace skiv::window
