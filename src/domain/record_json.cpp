/*
 * Reads and writes the single values that make up a JSON record: text, paths, ids, times and enum
 * variants. Readers pull a token from the parser, convert it and return either an owned value or
 * an error with a position. Writers send their output straight to the JSON writer, and of these
 * only the path writer can fail.
 */
#include "domain/record_json.hpp"

#include "util/text.hpp"

namespace skiv::record_json {

Result<std::string> text(Pull& p) {
    SKIV_TRY(std::string_view s, p.string("a string"));
    // Copied because the parser hands out only a view, while the result has to stand on its own.
    return std::string(s);
}

Result<std::optional<std::string>> opt_text(Pull& p) {
    if (p.null()) return std::optional<std::string>{};
    SKIV_TRY(std::string_view s, p.string("a string"));
    return std::optional<std::string>(std::string(s));
}

Result<std::filesystem::path> path(Pull& p) {
    SKIV_TRY(std::string_view s, p.string("path string"));
    return std::filesystem::path(s);
}

Result<Uuid> uuid(Pull& p) {
    static constexpr std::string_view expected = "a UUID string";
    SKIV_TRY(std::string_view s, p.string(expected));
    auto id = Uuid::parse_hyphenated(s);
    // The JSON string itself was well formed and has been consumed, so the error is raised here
    // with the parser's end position.
    if (!id) return p.error_at(p.end(), "invalid value: " + json::unexpected_string(s) + ", expected " + std::string(expected));
    return *id;
}

Result<Instant> instant(Pull& p) {
    static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
    SKIV_TRY(std::string_view s, p.string(expected));
    auto t = Instant::parse(s);
    if (!t) return p.error_at(p.end(), "invalid value: " + json::unexpected_string(s) + ", expected " + std::string(expected));
    return *t;
}

// The wording depends on the count: two names give "`a` or `b`", three give "one of `a`, `b`,
// `c`".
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

// A string must name a variant without a message, and an object must hold exactly one key, naming
// the variant that has one. With the default npos no index can match, so every object form is
// refused.
Result<Variant> variant(Pull& p, std::string_view expected, std::span<const std::string_view> names,
                        std::size_t message_variant) {
    auto unknown = [&](std::string_view name) {
        return "unknown variant `" + std::string(name) + "`, expected " + one_of(names);
    };
    switch (p.peek()) {
        case Pull::Kind::String: {
            SKIV_TRY(std::string_view name, p.string(expected));
            std::size_t i = index_of(names, name);
            if (i == names.size()) return p.error_at(p.end(), unknown(name));
            if (i == message_variant) return p.error_at(p.end(), "invalid type: unit variant, expected newtype variant");
            return Variant{i, {}};
        }
        case Pull::Kind::Object: {
            static constexpr std::string_view kNotSingle = "invalid value: map, expected map with a single key";
            SKIV_TRY_VOID(p.begin_object(expected));
            std::string_view k;
            SKIV_TRY(bool any, p.next_key(k));
            if (!any) return p.error_at(p.end(), kNotSingle);
            // The key and its end position are saved now because the later next_key call
            // overwrites `k` and moves the parser on.
            const std::string key(k);
            const std::size_t key_end = p.key_end();
            // The value and any further keys are read before the name is looked up, so a syntax
            // error or a second key is reported ahead of an unknown variant.
            SKIV_TRY(json::Node value, p.value());
            SKIV_TRY(bool more, p.next_key(k));
            if (more) {
                // Only the whole map's end can be reported: read to it.
                do {
                    // The extra key's value has to be consumed before the next key can be read.
                    SKIV_TRY_VOID(p.skip());
                    SKIV_TRY(more, p.next_key(k));
                } while (more);
                return p.error_at(p.end(), kNotSingle);
            }
            std::size_t i = index_of(names, key);
            if (i == names.size()) return p.error_at(key_end, unknown(key));
            if (i != message_variant)
                return p.error_at(value.end, "invalid type: newtype variant, expected unit variant");
            if (!value.is_string()) return p.invalid_type(value, "a string");
            return Variant{i, std::move(value.s)};
        }
        default: return p.invalid_type(expected);
    }
}

Result<void> path(Writer& w, const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!text::is_valid_utf8(s)) return SkivError::json("path contains invalid UTF-8 characters");
    w.string(s);
    return {};
}

void uuid(Writer& w, const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    // 32 hex digits, 4 hyphens and 2 quotes make exactly 38 characters.
    char buf[38];
    std::size_t k = 0;
    buf[k++] = '"';
    const auto& b = id.bytes();
    for (int i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, giving digit groups of 8-4-4-4-12. A byte 0xA7
        // becomes "a7", high half first.
        if (i == 4 || i == 6 || i == 8 || i == 10) buf[k++] = '-';
        buf[k++] = digits[b[i] >> 4];
        buf[k++] = digits[b[i] & 0x0F];
    }
    buf[k++] = '"';
    // Hex digits and hyphens need no JSON escaping, so the quoted text can go out raw.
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
