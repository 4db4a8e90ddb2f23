#include "util/json_write.hpp"

#include <charconv>

#include "util/text.hpp"

namespace skiv::json {

namespace {

// `for_script` also escapes what would end or upset a string literal inside
// a script's text: U+2028, U+2029 (line ends in older JavaScript) and "<"
// (no "</script>" or "<!--" can form).
void escape(std::string& out, std::string_view s, bool for_script) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (for_script) {
            if (c == '<') {
                out.append(s.substr(run, i - run));
                out += "\\u003c";
                run = i + 1;
                continue;
            }
            if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                out.append(s.substr(run, i - run));
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
                run = i + 1;
                continue;
            }
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(s.substr(run));
    out.push_back('"');
}

}  // namespace

void escape_into(std::string& out, std::string_view s) { escape(out, s, false); }

void escape_for_script_into(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) return escape(out, s, true);
    escape(out, text::lossy_utf8(s), true);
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
