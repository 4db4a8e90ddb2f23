/*
 * Keeps the geometry of all windows in one JSON object keyed by window label. Loading parses the
 * whole file and checks a single entry; saving reads the file again, replaces that entry and
 * writes everything back. A damaged file or entry reaches the caller simply as no geometry.
 */
#include "window/window_state.hpp"

#include <glib.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/file_io.hpp"

namespace skiv::window {
namespace {

using nlohmann::json;

// Every window's entry; an empty object when the file is missing, cannot be
// read (reported) or holds something else.
json read_all() {
    const std::filesystem::path file = window_state_file();
    auto text = file_io::read_regular_text(file, file.native(), file_io::kMaxSmallFileBytes);
    if (!text.ok()) {
        std::fprintf(stderr, "[skiv-app] cannot read the window state: %s\n", text.error().text().c_str());
        return json::object();
    }
    // The outer result tells of a failed read; an empty inner value is no error and passes without
    // a message.
    if (!*text) return json::object();
    // With exceptions off, malformed text gives a discarded value, which the object test below
    // turns away.
    json all = json::parse(**text, nullptr, false);
    if (!all.is_object()) return json::object();
    return all;
}

std::optional<int> int_at(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<long long>();
    // The range is checked before narrowing, so the cast to int keeps the value. Negative
    // positions are allowed.
    if (v < -100000 || v > 100000) return std::nullopt;
    return static_cast<int>(v);
}

}  // namespace

std::filesystem::path window_state_file() {
    return std::filesystem::path(g_get_user_config_dir()) / "skiv" / ".window-state.json";
}

std::optional<Geometry> load_geometry(const std::string& label) {
    json all = read_all();
    auto it = all.find(label);
    if (it == all.end() || !it->is_object()) return std::nullopt;
    auto x = int_at(*it, "x"), y = int_at(*it, "y");
    auto width = int_at(*it, "width"), height = int_at(*it, "height");
    // Tests presence for the position, so x = 0 is accepted, while a width or height of 0 rejects
    // the entry.
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
    Geometry g{*x, *y, *width, *height, false};
    // An absent or non-boolean flag leaves the window unmaximised without losing the rest.
    if (auto m = it->find("maximized"); m != it->end() && m->is_boolean()) g.maximized = m->get<bool>();
    return g;
}

void save_geometry(const std::string& label, const Geometry& g) {
    json all = read_all();
    all[label] = {{"x", g.x}, {"y", g.y}, {"width", g.width}, {"height", g.height}, {"maximized", g.maximized}};
    std::string text = all.dump(2) + "\n";
    std::filesystem::path file = window_state_file();
    std::error_code ec;
    // The error is not examined here: if the directory is missing, the write below fails and
    // reports it.
    std::filesystem::create_directories(file.parent_path(), ec);
    GError* error = nullptr;
    // GLib writes a temporary file and renames it over the old one, so a failed write leaves the
    // earlier state in place.
    if (!g_file_set_contents(file.c_str(), text.data(), static_cast<gssize>(text.size()), &error)) {
        std::fprintf(stderr, "[skiv-app] cannot save the window state: %s\n", error->message);
        g_error_free(error);
    }
}

}  // namespace skiv::window
