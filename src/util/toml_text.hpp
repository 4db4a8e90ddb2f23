#pragma once
// serde-style texts for TOML reading errors, shared by the settings and
// template readers. Header only: only the areas that read TOML link toml++.

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace skiv::toml_text {

// " at line L column C", or "" when the node has no source position.
inline std::string where(const toml::node& n) {
    const auto& src = n.source();
    if (!src.begin) return "";
    return " at line " + std::to_string(src.begin.line) + " column " + std::to_string(src.begin.column);
}

// What was found instead of the expected value.
inline std::string unexpected(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return "string \"" + std::string(n.as_string()->get()) + "\"";
        case toml::node_type::integer: return "integer `" + std::to_string(n.as_integer()->get()) + "`";
        case toml::node_type::floating_point:
            return "floating point `" + std::to_string(n.as_floating_point()->get()) + "`";
        case toml::node_type::boolean: return n.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: return "datetime";
        case toml::node_type::none: break;
    }
    return "value";
}

// "invalid type: {found}, expected {expected} for key `{key}` at line L column C".
inline std::string wrong_type(const toml::node& n, std::string_view key, std::string_view expected) {
    return "invalid type: " + unexpected(n) + ", expected " + std::string(expected) + " for key `" +
           std::string(key) + "`" + where(n);
}

}  // namespace skiv::toml_text
