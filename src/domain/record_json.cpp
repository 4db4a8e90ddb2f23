#include "domain/record_json.hpp"

#include "util/text.hpp"

namespace skiv::record_json {
Result<std::string> text(const Reader& r, const Node& n) {
    if (!n.is_string()) return r.invalid_type(n, "a string");
    return n.s;
}

Result<std::optional<std::string>> opt_text(const Reader& r, const Node& n) {
    if (n.is_null()) return std::optional<std::string>{};
    if (!n.is_string()) return r.invalid_type(n, "a string");
    return std::optional<std::string>(n.s);
}

Result<std::filesystem::path> path(const Reader& r, const Node& n) {
    if (!n.is_string()) return r.invalid_type(n, "path string");
    return std::filesystem::path(n.s);
}

Result<Uuid> uuid(const Reader& r, const Node& n) {
    if (!n.is_string()) return r.invalid_type(n, "a UUID string");
    auto id = Uuid::parse_hyphenated(n.s);
    if (!id) return r.error(n, "invalid value: " + json::unexpected(n) + ", expected a UUID string");
    return *id;
}

Result<Instant> instant(const Reader& r, const Node& n) {
    static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
    if (!n.is_string()) return r.invalid_type(n, expected);
    auto t = Instant::parse(n.s);
    if (!t)
        return r.error(n, "invalid value: " + json::unexpected(n) + ", expected " + std::string(expected));
    return *t;
}

std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`";
        out += names[i];
        out += "`";
    }
    return out;
}

Result<Variant> variant(const Reader& r, const Node& n, std::string_view expected,
                        std::span<const std::string_view> names, std::size_t message_variant) {
    auto unknown = [&](std::string_view name) {
        return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
    };
    if (n.is_string()) {
        std::size_t i = index_of(names, n.s);
        if (i == names.size()) return r.error(n, unknown(n.s));
        if (i == message_variant) return r.error(n, "invalid type: unit variant, expected newtype variant");
        return Variant{i, {}};
    }
    if (n.is_object()) {
        if (n.members.size() != 1) return r.error(n, "invalid value: map, expected map with a single key");
        const auto& [key, value] = n.members.front();
        std::size_t i = index_of(names, key);
        if (i == names.size()) return r.error_at(n.key_ends.front(), unknown(key));
        if (i != message_variant) return r.error(value, "invalid type: newtype variant, expected unit variant");
        if (!value.is_string()) return r.invalid_type(value, "a string");
        return Variant{i, value.s};
    }
    return r.invalid_type(n, expected);
}

Result<void> path(Writer& w, const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!text::is_valid_utf8(s)) return SkivError::json("path contains invalid UTF-8 characters");
    w.string(s);
    return {};
}

void uuid(Writer& w, const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[38];
    std::size_t k = 0;
    buf[k++] = '"';
    const auto& b = id.bytes();
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[k++] = '-';
        buf[k++] = digits[b[i] >> 4];
        buf[k++] = digits[b[i] & 0x0F];
    }
    buf[k++] = '"';
    w.raw(std::string_view(buf, k));
}

void instant(Writer& w, const Instant& t) {
    // The text holds only digits and punctuation: no escaping needed.
    std::string s = t.to_rfc3339_z();
    s.insert(s.begin(), '"');
    s.push_back('"');
    w.raw(s);
}

void opt_text(Writer& w, const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
}

}  // namespace skiv::record_json
