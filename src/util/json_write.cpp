#include "util/json_write.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/text.hpp"

namespace skiv::json {

namespace {

// Bytes each input byte adds when escaped: 1 for the two-character escapes,
// 5 for \u00XX; 0 for a byte written as it is.
struct ExtraTable {
    unsigned char extra[256] = {};
    constexpr explicit ExtraTable(bool for_script) {
        for (int c = 0; c < 0x20; ++c) extra[c] = 5;
        for (char c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) extra[static_cast<unsigned char>(c)] = 1;
        if (for_script) extra[static_cast<unsigned char>('<')] = 5;
    }
};
constexpr ExtraTable kPlain(false);
constexpr ExtraTable kScript(true);

// U+2028 or U+2029 at s[i] (E2 80 A8 / A9): line ends in older JavaScript.
bool line_separator_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) == 0x80 && (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// Whether any of the eight bytes in `w` is below 0x20, a quote or a backslash.
constexpr bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    return ((w - ones * 0x20) & ~w & highs) != 0 || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

// What escaping `s` adds to its length.
std::size_t extra_size(std::string_view s, bool for_script) {
    const unsigned char* extra = for_script ? kScript.extra : kPlain.extra;
    std::size_t n = 0;
    for (char c : s) n += extra[static_cast<unsigned char>(c)];
    if (for_script)
        for (std::size_t i = 0; i < s.size(); ++i)
            if (line_separator_at(s, i)) n += 3;
    return n;
}

// Writes the escaped bytes of s[from, to) at `o`, which has room for them,
// and returns the end. `for_script` also escapes what would end or upset a
// string literal inside a script's text: U+2028, U+2029 and "<" (no
// "</script>" or "<!--" can form).
char* escape_bytes(std::string_view s, std::size_t from, std::size_t to, char* o, bool for_script) {
    static constexpr char hex[] = "0123456789abcdef";
    const unsigned char* extra = for_script ? kScript.extra : kPlain.extra;
    for (std::size_t i = from; i < to; ++i) {
        // Eight plain bytes at a time where no quote, backslash or control
        // byte is among them.
        while (!for_script && to - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (needs_escape(w)) break;
            std::memcpy(o, &w, 8);
            o += 8;
            i += 8;
        }
        if (i == to) break;
        const char ch = s[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        if (extra[c] == 0) {
            if (for_script && line_separator_at(s, i)) {
                std::memcpy(o, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
                o += 6;
                i += 2;
                continue;
            }
            *o++ = ch;
            continue;
        }
        *o++ = '\\';
        switch (c) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '\n': *o++ = 'n'; break;
            case '\r': *o++ = 'r'; break;
            case '\t': *o++ = 't'; break;
            case '\b': *o++ = 'b'; break;
            case '\f': *o++ = 'f'; break;
            default:
                std::memcpy(o, "u00", 3);
                o[3] = hex[c >> 4];
                o[4] = hex[c & 0xF];
                o += 5;
        }
    }
    return o;
}

// The output is sized once and filled through a pointer: a tool reply of
// megabytes is escaped as one string, and appending it a run at a time cost
// more than producing it.
void escape(std::string& out, std::string_view s, bool for_script) {
    const std::size_t extra = extra_size(s, for_script);
    if (extra == 0) {
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + s.size() + extra + 2);
    char* o = out.data() + at;
    *o++ = '"';
    o = escape_bytes(s, 0, s.size(), o, for_script);
    *o = '"';
}

}  // namespace

void escape_into(std::string& out, std::string_view s) { escape(out, s, false); }

std::size_t escape_part(std::string_view s, std::size_t from, char*& out, char* end) {
    static constexpr std::size_t kLongest = 6;  // \u00XX
    std::size_t to = from;
    while (to < s.size() && static_cast<std::size_t>(end - out) >= kLongest) {
        // As many bytes as fit even should each take six.
        const std::size_t n = std::min(s.size() - to, static_cast<std::size_t>(end - out) / kLongest);
        out = escape_bytes(s, to, to + n, out, false);
        to += n;
    }
    return to;
}

void escape_for_script_into(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) return escape(out, s, true);
    escape(out, text::lossy_utf8(s), true);
}

void Writer::reserve(std::size_t n) {
    out_.reserve(n);
    static constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    if (n < 4 * kLargePage) return;
    const auto from = (reinterpret_cast<std::uintptr_t>(out_.data()) + kLargePage - 1) & ~(kLargePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(out_.data()) + out_.capacity()) & ~(kLargePage - 1);
    if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) out_.push_back(',');
    f.empty = false;
    if (pretty_) newline_indent();
}

void Writer::key(std::string_view k) {
    Frame& f = stack_.back();
    if (!f.empty) out_.push_back(',');
    f.empty = false;
    if (pretty_) newline_indent();
    if (!text::is_valid_utf8(k)) valid_utf8_ = false;
    escape_into(out_, k);
    out_.append(pretty_ ? ": " : ":");
    after_key_ = true;
}

void Writer::open(char c) {
    before_value();
    out_.push_back(c);
    stack_.push_back({});
}

void Writer::close(char c) {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && pretty_) newline_indent();
    out_.push_back(c);
}

void Writer::string(std::string_view s) {
    before_value();
    if (!text::is_valid_utf8(s)) valid_utf8_ = false;
    escape_into(out_, s);
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace skiv::json
