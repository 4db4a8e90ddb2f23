/*
 * Makes random version-4 ids and converts between their 16 bytes and text. Accepted spellings are
 * first reduced to 32 hex digits, which from_hex32 turns into bytes: parse strips the braces or
 * the urn prefix and hands the rest to parse_hyphenated, which drops the hyphens. to_string writes
 * a form that both parsers read back to the same bytes.
 */
#include "util/uuid.hpp"

#include <uuid/uuid.h>

namespace skiv {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes go to out; the returned Uuid is a zero value that only signals success. On a bad digit
// out may already be partly filled, so callers drop it.
std::optional<Uuid> from_hex32(std::string_view hex, std::array<std::uint8_t, 16>& out) {
    if (hex.size() != 32) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return Uuid{};
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid u;
    uuid_t raw;
    uuid_generate_random(raw);
    for (int i = 0; i < 16; ++i) u.b_[i] = raw[i];
    // libuuid already sets these; keep them explicit so the form never depends on it.
    u.b_[6] = static_cast<std::uint8_t>((u.b_[6] & 0x0F) | 0x40);
    // Keeps the low six bits and sets the top two to 10, so the fourth group starts with 8, 9, a
    // or b: a byte 0xFF becomes 0xBF.
    u.b_[8] = static_cast<std::uint8_t>((u.b_[8] & 0x3F) | 0x80);
    return u;
}

std::optional<Uuid> Uuid::parse_hyphenated(std::string_view t) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
        return std::nullopt;
    // The state file holds tens of thousands of ids: no allocation per id.
    char hex[32];
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) hex[n++] = t[i];
    Uuid u;
    if (!from_hex32(std::string_view(hex, n), u.b_)) return std::nullopt;
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
    if (t.size() == 32) {
        Uuid u;
        if (!from_hex32(t, u.b_)) return std::nullopt;
        return u;
    }
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') return parse_hyphenated(t.substr(1, 36));
    constexpr std::string_view urn = "urn:uuid:";
    if (t.size() == 45 && t.substr(0, urn.size()) == urn) return parse_hyphenated(t.substr(urn.size()));
    return parse_hyphenated(t);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[b_[i] >> 4]);
        s.push_back(digits[b_[i] & 0x0F]);
    }
    return s;
}

}  // namespace skiv
