/*
 * Checks JSON grammar while one cursor, p_, moves forward through the text. peek tells the kind of
 * the next value from its first byte, and the readers then consume the value and record its end in
 * end_ for error places. A caller enters a container with begin_object or begin_array, then calls
 * next_key or next_item until it answers false, reading or skipping one value after each true.
 * Booleans and integers pass through value() as a Node, which reader_ converts or refuses. After a
 * failure the cursor stays where the fault was met, so reading cannot go on from there.
 */
#include "util/json_pull.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/text.hpp"

namespace skiv::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each branch is one sequence length, from one to four bytes: 0x20AC takes the third and gives E2
// 82 AC. Surrogates would be encoded as they are, so scan_string pairs or refuses them first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Digits only, no sign; false when the value does not fit.
bool digits_to_u64(std::string_view digits, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so v never wraps. With v at 1844674407370955161 a next digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

// begin_ and text_ cover the same bytes, so offset() serves both as an index into text_ and as a
// place for errors.
Pull::Pull(std::string_view text, std::size_t max_depth)
    : begin_(text.data()),
      p_(text.data()),
      end_of_text_(text.data() + text.size()),
      text_(text),
      reader_(Source(text)),
      max_depth_(max_depth) {}

void Pull::skip_space() {
    while (p_ != end_of_text_ && is_space(*p_)) ++p_;
}

// Consumes white space but nothing of the value, so calling it again gives the same answer. One
// byte decides: "tru" counts as Bool here and fails later in literal().
Pull::Kind Pull::peek() {
    skip_space();
    if (p_ == end_of_text_) return Kind::Invalid;
    switch (*p_) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't': case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Kind::Number;
        default: return Kind::Invalid;
    }
}

SkivError Pull::error_at(std::size_t offset, std::string_view description) const {
    return reader_.error_at(offset, description);
}

SkivError Pull::invalid_type(const Node& value, std::string_view expected) const {
    return reader_.invalid_type(value, expected);
}

SkivError Pull::syntax() const { return reader_.error_at(offset(), "invalid JSON"); }

// When the value itself is malformed, its syntax error is returned instead of the type error.
SkivError Pull::invalid_type(std::string_view expected) {
    auto v = value();
    if (!v.ok()) return std::move(v).error();
    return reader_.invalid_type(*v, expected);
}

// On a mismatch the cursor stays put. The byte after the word is not looked at: in "nullx" the x
// is left for the next read to refuse.
bool Pull::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_of_text_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
    p_ += word.size();
    end_ = offset();
    return true;
}

Result<std::string_view> Pull::scan_string() {
    // At the opening quote. Most strings hold no escape: their text is a view
    // of the input.
    ++p_;
    const char* start = p_;
    for (;;) {
        if (p_ == end_of_text_) return syntax();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string_view out(start, static_cast<std::size_t>(p_ - start));
            ++p_;
            end_ = offset();
            return out;
        }
        if (c == '\\') break;
        if (c < 0x20) return syntax();
        if (c < 0x80) {
            ++p_;
            continue;
        }
        // A multi-byte character is checked and passed as a whole; a length of 0 means the bytes
        // there are not valid UTF-8.
        const std::size_t n = text::utf8_sequence_length(text_, offset());
        if (n == 0) return syntax();
        p_ += n;
    }
    // At the first backslash the text passed so far is copied, and the loop below decodes the rest
    // behind it. This overwrites scratch_, so a view returned for an earlier string with escapes
    // ends here.
    scratch_.assign(start, p_);
    for (;;) {
        if (p_ == end_of_text_) return syntax();
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            end_ = offset();
            return std::string_view(scratch_);
        }
        if (c < 0x20) return syntax();
        if (c >= 0x80) {
            const std::size_t n = text::utf8_sequence_length(text_, offset());
            if (n == 0) return syntax();
            scratch_.append(p_, n);
            p_ += n;
            continue;
        }
        if (c != '\\') {
            scratch_.push_back(static_cast<char>(c));
            ++p_;
            continue;
        }
        if (end_of_text_ - p_ < 2) return syntax();
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': scratch_.push_back('"'); break;
            case '\\': scratch_.push_back('\\'); break;
            case '/': scratch_.push_back('/'); break;
            case 'b': scratch_.push_back('\b'); break;
            case 'f': scratch_.push_back('\f'); break;
            case 'n': scratch_.push_back('\n'); break;
            case 'r': scratch_.push_back('\r'); break;
            case 't': scratch_.push_back('\t'); break;
            case 'u': {
                // Four hex digits as a number, or -1 with the cursor unmoved when there are too
                // few or one is not hex.
                auto hex4 = [&]() -> int {
                    if (end_of_text_ - p_ < 4) return -1;
                    int v = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(p_[k]);
                        if (h < 0) return -1;
                        v = v * 16 + h;
                    }
                    p_ += 4;
                    return v;
                };
                const int first = hex4();
                if (first < 0) return syntax();
                std::uint32_t cp = static_cast<std::uint32_t>(first);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate must be followed by an escaped low one.
                    if (end_of_text_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return syntax();
                    p_ += 2;
                    const int second = hex4();
                    // A failed hex4 gives -1, which the lower bound refuses too.
                    if (second < 0xDC00 || second > 0xDFFF) return syntax();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return syntax();
                }
                append_utf8(scratch_, cp);
                break;
            }
            default: return syntax();
        }
    }
}

Result<Node> Pull::scan_number() {
    // The grammar of RFC 8259; integers that do not fit 64 bits read as
    // floating point, and a floating-point value must be finite (as json::parse).
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_of_text_ || !is_digit(*p_)) return syntax();
    // A leading zero stands alone: of "012" only the 0 is taken, and the 1 is refused by whatever
    // reads next.
    if (*p_ == '0') ++p_;
    else
        while (p_ != end_of_text_ && is_digit(*p_)) ++p_;
    const char* int_end = p_;
    bool fractional = false;
    if (p_ != end_of_text_ && *p_ == '.') {
        fractional = true;
        ++p_;
        if (p_ == end_of_text_ || !is_digit(*p_)) return syntax();
        while (p_ != end_of_text_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_of_text_ && (*p_ == 'e' || *p_ == 'E')) {
        fractional = true;
        ++p_;
        if (p_ != end_of_text_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_of_text_ || !is_digit(*p_)) return syntax();
        while (p_ != end_of_text_ && is_digit(*p_)) ++p_;
    }
    Node n;
    n.end = end_ = offset();
    // json::parse places a number followed by a NUL byte (which ends its
    // text) one column further on; kept so that both readers agree.
    if (p_ != end_of_text_ && *p_ == '\0') n.end = end_ = offset() + 1;
    if (!fractional) {
        const char* digits = negative ? start + 1 : start;
        std::uint64_t magnitude = 0;
        if (digits_to_u64(std::string_view(digits, static_cast<std::size_t>(int_end - digits)), magnitude)) {
            // "-0" has magnitude 0 and becomes the unsigned value 0.
            if (!negative || magnitude == 0) {
                n.kind = Node::Kind::UInt;
                n.u = magnitude;
                return n;
            }
            // The negative range reaches one further than the positive. 9223372036854775808 does
            // not fit a signed 64-bit integer, so its negative is written as INT64_MIN rather than
            // negated; -9223372036854775809 goes on to floating point.
            if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.kind = Node::Kind::Int;
                n.i = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                          ? INT64_MIN
                          : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
    }
    n.kind = Node::Kind::Float;
    // strtod needs a terminated string, which a view of the text does not promise, so the number
    // is copied first. A value such as 1e400 comes back infinite and is refused.
    n.s.assign(start, p_);
    errno = 0;
    n.f = std::strtod(n.s.c_str(), nullptr);
    if (!std::isfinite(n.f)) return syntax();
    return n;
}

Result<std::string_view> Pull::string(std::string_view expected) {
    if (peek() != Kind::String) return invalid_type(expected);
    return scan_string();
}

// Reading any kind first, then converting, moves the cursor past a value of the wrong kind too, so
// that the error can be placed at its end. u64 and u32 work the same way.
Result<bool> Pull::boolean() {
    SKIV_TRY(Node n, value());
    return reader_.boolean(n);
}

Result<std::uint64_t> Pull::u64() {
    SKIV_TRY(Node n, value());
    return reader_.u64(n);
}

Result<std::uint32_t> Pull::u32() {
    SKIV_TRY(Node n, value());
    return reader_.u32(n);
}

// Another kind of value is left unread for the caller to read next; only the white space before it
// is gone.
bool Pull::null() { return peek() == Kind::Null && literal("null"); }

Result<Node> Pull::value() {
    Node n;
    switch (peek()) {
        case Kind::Null:
            if (!literal("null")) return syntax();
            break;
        case Kind::Bool:
            n.kind = Node::Kind::Bool;
            // The first letter only picks which word to expect; literal() then compares all of it.
            n.b = *p_ == 't';
            if (!literal(n.b ? "true" : "false")) return syntax();
            break;
        case Kind::Number: return scan_number();
        case Kind::String: {
            SKIV_TRY(std::string_view s, scan_string());
            n.kind = Node::Kind::String;
            n.s = s;
            break;
        }
        case Kind::Array:
        case Kind::Object:
            // The kind is taken before skip() moves the cursor off the bracket.
            n.kind = *p_ == '[' ? Node::Kind::Array : Node::Kind::Object;
            SKIV_TRY_VOID(skip());
            break;
        case Kind::Invalid: return syntax();
    }
    n.end = end_;
    return n;
}

Result<void> Pull::skip() {
    // Without recursion: `open` holds the closing character of each
    // container entered here.
    std::vector<char> open;
    for (;;) {
        // A value starts here.
        switch (peek()) {
            case Kind::Object:
            case Kind::Array: {
                const bool object = *p_ == '{';
                // Containers entered through begin_object and begin_array count together with
                // those entered here, so the nesting limit is the same however a value is read.
                if (depth_ + open.size() >= max_depth_) return syntax();
                ++p_;
                skip_space();
                // An empty container is closed at once and never pushed; the break leads to the
                // loop below, as after a scalar.
                if (p_ != end_of_text_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    end_ = offset();
                    break;
                }
                open.push_back(object ? '}' : ']');
                // An object's first key and colon are consumed here, so the outer loop always
                // stands before a value. Later keys are handled after their comma.
                if (object) {
                    if (p_ == end_of_text_ || *p_ != '"') return syntax();
                    SKIV_TRY_VOID(scan_string());
                    skip_space();
                    if (p_ == end_of_text_ || *p_ != ':') return syntax();
                    ++p_;
                }
                continue;
            }
            case Kind::String: SKIV_TRY_VOID(scan_string()); break;
            case Kind::Number: SKIV_TRY_VOID(scan_number()); break;
            case Kind::Null:
            // value() calls skip() only for arrays and objects, so this does not recurse.
            case Kind::Bool: SKIV_TRY_VOID(value()); break;
            case Kind::Invalid: return syntax();
        }
        // A value ended: close what it ends, or move to the next item or member.
        for (;;) {
            // Nothing is open any more, so the value skip() was called for is complete; a comma or
            // bracket after it belongs to the caller.
            if (open.empty()) return {};
            skip_space();
            if (p_ == end_of_text_) return syntax();
            if (*p_ == open.back()) {
                ++p_;
                end_ = offset();
                open.pop_back();
                continue;
            }
            if (*p_ != ',') return syntax();
            ++p_;
            if (open.back() == '}') {
                skip_space();
                if (p_ == end_of_text_ || *p_ != '"') return syntax();
                SKIV_TRY_VOID(scan_string());
                skip_space();
                if (p_ == end_of_text_ || *p_ != ':') return syntax();
                ++p_;
            }
            // Back to the outer loop, which demands a value: in "[1,]" peek finds the bracket
            // there and answers Invalid.
            break;
        }
    }
}

// The cursor must be on the opening bracket, as the callers' peek() has made sure. Each success is
// matched by one close().
Result<void> Pull::open() {
    if (depth_ >= max_depth_) return syntax();
    ++depth_;
    ++p_;
    fresh_ = true;
    return {};
}

void Pull::close() {
    ++p_;
    --depth_;
    end_ = offset();
}

Result<void> Pull::begin_object(std::string_view expected) {
    if (peek() != Kind::Object) return invalid_type(expected);
    return open();
}

// The value of the previous key must have been read or skipped, or the cursor is not at the comma
// or brace expected here. One fresh_ flag serves all depths: it is cleared before a nested
// container can open, and again by that container's first next_key or next_item, so the outer one
// then expects a comma.
Result<bool> Pull::next_key(std::string_view& key) {
    const bool first = fresh_;
    fresh_ = false;
    skip_space();
    if (p_ == end_of_text_) return syntax();
    if (*p_ == '}') {
        close();
        return false;
    }
    if (!first) {
        if (*p_ != ',') return syntax();
        ++p_;
        skip_space();
        if (p_ == end_of_text_) return syntax();
    }
    // A comma must be followed by a key, so the closing brace in {"a":1,} is refused here.
    if (*p_ != '"') return syntax();
    SKIV_TRY(key, scan_string());
    // Kept apart because reading the value moves end_ on.
    key_end_ = end_;
    skip_space();
    if (p_ == end_of_text_ || *p_ != ':') return syntax();
    ++p_;
    return true;
}

Result<void> Pull::begin_array(std::string_view expected) {
    if (peek() != Kind::Array) return invalid_type(expected);
    return open();
}

// Only the comma is consumed, not the item. For "[1,]" this answers true, and the read of the item
// then fails on the bracket.
Result<bool> Pull::next_item() {
    const bool first = fresh_;
    fresh_ = false;
    skip_space();
    if (p_ == end_of_text_) return syntax();
    if (*p_ == ']') {
        close();
        return false;
    }
    if (!first) {
        if (*p_ != ',') return syntax();
        ++p_;
    }
    return true;
}

std::size_t Pull::items_ahead(std::size_t most) const {
    // Only quotes, brackets and commas matter; a table finds them faster
    // than a test per byte.
    static constexpr auto kMarks = [] {
        std::array<bool, 256> marks{};
        for (unsigned char c : std::string_view("\"[]{},")) marks[c] = true;
        return marks;
    }();
    // Scans with its own pointer, so the reader's place does not change.
    const char* q = p_;
    while (q < end_of_text_ && is_space(*q)) ++q;
    if (q == end_of_text_ || *q == ']') return 0;
    // One more than the commas at depth 0. In [1,[2,3],4] the inner comma is at depth 1, so the
    // answer is 3.
    std::size_t items = 1;
    std::size_t depth = 0;
    for (; q < end_of_text_; ++q) {
        while (q < end_of_text_ && !kMarks[static_cast<unsigned char>(*q)]) ++q;
        if (q == end_of_text_) break;
        switch (*q) {
            case '"':
                // To the closing quote: one not escaped by an odd run of backslashes.
                for (;;) {
                    const void* hit = std::memchr(q + 1, '"', static_cast<std::size_t>(end_of_text_ - q - 1));
                    if (!hit) return std::min(items, most);
                    q = static_cast<const char*>(hit);
                    // Counts the backslashes just before the quote. An even run, as in "a\\", is
                    // escaped pairs and the quote closes the string; an odd run escapes the quote
                    // and the search goes on. The walk back stops at the opening quote at the
                    // latest.
                    const char* b = q;
                    while (*(b - 1) == '\\') --b;
                    if ((q - b) % 2 == 0) break;
                }
                break;
            case '[': case '{': ++depth; break;
            case ']': case '}':
                // A closing bracket at depth 0 is the array's own.
                if (depth == 0) return std::min(items, most);
                --depth;
                break;
            default:  // ','
                // Stops as soon as `most` is reached, so a small limit keeps the scan short on a
                // large array.
                if (depth == 0 && ++items >= most) return most;
                break;
        }
    }
    return std::min(items, most);
}

bool Pull::at_end() {
    skip_space();
    return p_ == end_of_text_ || *p_ == '\0';
}

// The reader stops at its first fault, perhaps a type error with a syntax fault further on, so the
// whole text is checked again here. read_document comes here only after a failure, so a good
// document is not read twice.
SkivError settle(std::string_view text, SkivError own) {
    auto syntax = syntax_error(text);
    return syntax ? std::move(*syntax) : std::move(own);
}

}  // namespace skiv::json
