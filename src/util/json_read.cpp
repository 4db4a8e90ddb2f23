/*
 * Turns JSON text into a tree of Nodes or checks its syntax alone, converts trees to and from
 * nlohmann values, and reads typed fields whose errors carry a line and column. parse() and
 * syntax_error() each own a cursor that the iterators advance and the SAX handler reads, so an
 * event learns its byte offset from how far the parser has read. run_sax() drives the handler and
 * turns a failure into a SkivError. TreeBuilder stores those offsets in the nodes, and Reader
 * later works on the finished tree alone, with Source turning a stored offset back into a place.
 */
#include "util/json_read.hpp"

#include <iterator>

namespace skiv::json {
namespace {

// A char iterator that publishes how far the parser has read, so that SAX
// events can be given positions.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    TrackingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        ++p_;
        // The cursor ends up one past the byte just read. Copies share the same cursor pointer and
        // postfix ++ goes through here too, so it follows whichever copy the parser advances.
        if (cursor_) *cursor_ = p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

// What both SAX handlers share: where the parser has read to, the nesting
// cap, and the error text and place.
class SaxBase {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    SaxBase(const char* begin, const char** cursor, std::size_t max_depth)
        : begin_(begin), cursor_(cursor), max_depth_(max_depth) {}

    bool binary(binary_t&) { return false; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
        // Cuts the library's prefix at the first ": " after "column". If "column" is absent, both
        // searches give npos and the whole message is kept.
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: <description>"
        std::size_t colon = what.find(": ", what.find("column"));
        std::string desc = colon == std::string::npos ? what : what.substr(colon + 2);
        // The echoed token can hold raw control characters; the place says enough.
        std::size_t last = desc.find("; last read: '");
        // 14 is the length of the searched text, so the search for the closing quote starts inside
        // the token. "invalid literal; last read: 'x'; expected end of input" becomes "invalid
        // literal; expected end of input"; when no clause follows the token, everything from the
        // match on is dropped.
        if (last != std::string::npos) {
            std::size_t close = desc.find("'; ", last + 14);
            desc.erase(last, close == std::string::npos ? std::string::npos : close + 1 - last);
        }
        error_ = desc;
        error_offset_ = position;
        // Returning false stops the parser, and run_sax() then picks up the stored text and
        // offset.
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::size_t error_offset() const { return error_offset_; }

protected:
    // Bytes read so far, which is one past the last byte of a value that has just ended: after
    // "true" at the start of the text it is 4, and format_where() turns that into column 4, the
    // place of the "e".
    std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - begin_); }

    // The lexer reads one character past a number to see where it ends; a
    // number's place is its last digit, like every other value's last character.
    std::size_t number_end() const {
        // In "[12]" the parser has read the "]" when the number is reported, so the offset is 4
        // and the result 3. In a bare "12" nothing follows to be read, the byte before the cursor
        // is the digit, and 2 is returned as it is.
        std::size_t pos = offset();
        if (pos == 0) return pos;
        switch (begin_[pos - 1]) {
            case ' ': case '\t': case '\n': case '\r': case ',': case ']': case '}': return pos - 1;
            default: return pos;
        }
    }

    // False (and the error set) when one more container would nest too deep.
    bool may_open(std::size_t open_now) {
        // open_now counts the containers open before this one, so a cap of 128 accepts the 128th
        // level and refuses the 129th. A cap of 0 still lets a bare scalar through.
        if (open_now < max_depth_) return true;
        error_ = "recursion limit exceeded";
        error_offset_ = offset();
        return false;
    }

    const char* begin_;

private:
    // Points at a local variable of parse() or syntax_error(), which must outlive the handler.
    const char** cursor_;
    std::size_t max_depth_;
    std::optional<std::string> error_;
    std::size_t error_offset_ = 0;
};

// Builds the tree from the inside out. An open container waits on stack_ until its closing
// bracket, then moves into the container below it or becomes the root. In [1,{"a":2}] the 1 goes
// into the array, the 2 into the object, and the finished object into the array.
class TreeBuilder : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool null() { return value(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return value(std::move(n));
    }
    bool number_integer(number_integer_t v) {
        Node n;
        // Set before value() runs, because value() would otherwise fill in offset(), which may
        // already be past the delimiter after the number.
        n.end = number_end();
        // Non-negative values are stored as UInt whichever event brought them, so "-0" becomes
        // UInt 0 and Int holds negative numbers alone. Reader::u64() and u32() rely on this.
        if (v >= 0) {
            n.kind = Node::Kind::UInt;
            n.u = static_cast<std::uint64_t>(v);
        } else {
            n.kind = Node::Kind::Int;
            n.i = v;
        }
        return value(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n;
        n.end = number_end();
        n.kind = Node::Kind::UInt;
        n.u = v;
        return value(std::move(n));
    }
    bool number_float(number_float_t v, const string_t& raw) {
        Node n;
        n.end = number_end();
        n.kind = Node::Kind::Float;
        n.f = v;
        // The raw text is kept for error messages. An integer too large for 64 bits also arrives
        // here, so 18446744073709551616 becomes a Float and the integer readers refuse it.
        n.s = raw;
        return value(std::move(n));
    }
    bool string(string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return value(std::move(n));
    }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(string_t& k) {
        Node& obj = stack_.back();
        // A Null node holds the place until value() overwrites it. The member and its key end are
        // added together, so members[m] and key_ends[m] describe the same key; fields() depends on
        // that. Repeated keys are kept as separate members.
        obj.members.emplace_back(std::move(k), Node{});
        obj.key_ends.push_back(offset());
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }

    std::optional<Node> take_root() { return std::move(root_); }

private:
    bool value(Node n) {
        // Zero can mean "not set yet" because a parsed value has at least one byte and so cannot
        // end at offset 0. For a container this runs at its closing bracket, which gives the end
        // of the whole container.
        if (n.end == 0) n.end = offset();
        if (stack_.empty()) {
            root_ = std::move(n);
            return true;
        }
        Node& top = stack_.back();
        // stack_ holds nothing but arrays and objects, so the other case is an object, whose
        // newest member is the one key() just added.
        if (top.kind == Node::Kind::Array) top.items.push_back(std::move(n));
        else top.members.back().second = std::move(n);
        return true;
    }
    bool open(Node::Kind kind) {
        if (!may_open(stack_.size())) return false;
        Node n;
        n.kind = kind;
        stack_.push_back(std::move(n));
        return true;
    }
    bool close() {
        // The container must leave the stack before value() runs, so that the top is its parent.
        // Otherwise it would be stored into its own emptied node.
        Node n = std::move(stack_.back());
        stack_.pop_back();
        return value(std::move(n));
    }

    std::vector<Node> stack_;
    std::optional<Node> root_;
};

// Checks syntax and nesting only.
class SyntaxChecker : public SaxBase {
public:
    using SaxBase::SaxBase;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool key(string_t&) { return true; }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

private:
    bool open() {
        if (!may_open(depth_)) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // Counts what TreeBuilder reads from stack_.size(), so both handlers refuse the same text at
    // the same bracket.
    std::size_t depth_ = 0;
};

std::string format_where(std::string_view text, std::size_t offset) {
    // Keeps the loop inside the text; a larger offset is reported as the end of the text.
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// Runs nlohmann's SAX parser over the whole text with `handler`; the error
// parse() reports, or nullopt.
template <class Handler>
std::optional<SkivError> run_sax(std::string_view text, Handler& handler, const char** cursor) {
    const char* begin = text.data();
    // The end iterator gets no cursor, and equality compares positions alone, so the two still
    // meet at the end of the text.
    TrackingIterator first(begin, cursor), last(begin + text.size(), nullptr);
    bool ok = false;
    try {
        // The final true is strict mode: anything but white space after the value is an error.
        ok = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return SkivError::json(std::string(e.what()));
    }
    if (!ok || handler.error()) {
        // The fallback covers a handler that stopped the parser without setting a text, as
        // binary() does.
        std::string desc = handler.error().value_or("invalid JSON");
        return SkivError::json(desc + format_where(text, handler.error_offset()));
    }
    return std::nullopt;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    // With repeated keys the first one wins here, whereas to_value() keeps the last. The returned
    // pointer refers into members and dangles once that vector grows or the node is destroyed.
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::string Source::where(std::size_t offset) const {
    // Values not read from text have no positions, so their errors carry the description alone.
    if (text_.empty()) return "";
    return format_where(text_, offset);
}

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// nlohmann skips a byte-order mark; the reader this one stands for does not.
SkivError bom_error() { return SkivError::json("expected value at line 1 column 1"); }

Result<Node> parse(std::string_view text, std::size_t max_depth) {
    if (starts_with_bom(text)) return bom_error();
    const char* cursor = text.data();
    TreeBuilder builder(text.data(), &cursor, max_depth);
    if (auto err = run_sax(text, builder, &cursor)) return std::move(*err);
    auto root = builder.take_root();
    if (!root) return SkivError::json("EOF while parsing a value" + format_where(text, text.size()));
    return std::move(*root);
}

std::optional<SkivError> syntax_error(std::string_view text, std::size_t max_depth) {
    if (starts_with_bom(text)) return bom_error();
    // Same byte-order mark check, cursor setup and depth cap as parse(), so a given text and cap
    // fail with the same error in both.
    const char* cursor = text.data();
    SyntaxChecker checker(text.data(), &cursor, max_depth);
    return run_sax(text, checker, &cursor);
}

// Recurses once per nesting level, so the stack it needs follows the depth of the tree; for trees
// from parse() that is bounded by max_depth.
nlohmann::json to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.b;
        case Node::Kind::Int: return n.i;
        case Node::Kind::UInt: return n.u;
        case Node::Kind::Float: return n.f;
        case Node::Kind::String: return n.s;
        case Node::Kind::Array: {
            // Made an array explicitly, because a default json value is null and an empty array
            // would otherwise turn into null. The object case below does the same.
            nlohmann::json a = nlohmann::json::array();
            for (const auto& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Kind::Object: {
            nlohmann::json o = nlohmann::json::object();
            // Assignment overwrites an earlier entry, so {"a":1,"a":2} becomes {"a":2}.
            for (const auto& [k, v] : n.members) o[k] = to_value(v);
            return o;
        }
    }
    return nullptr;
}

// Builds the nodes the typed readers expect from a value that has no text behind it: end offsets
// stay 0, and discarded or binary values become Null.
Node from_value(const nlohmann::json& v) {
    Node n;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: break;
        case nlohmann::json::value_t::boolean:
            n.kind = Node::Kind::Bool;
            n.b = v.get<bool>();
            break;
        case nlohmann::json::value_t::number_integer: {
            auto x = v.get<std::int64_t>();
            // The same sign rule as TreeBuilder::number_integer(): a signed 5 must become UInt, or
            // Reader::u64() would reject it.
            if (x >= 0) {
                n.kind = Node::Kind::UInt;
                n.u = static_cast<std::uint64_t>(x);
            } else {
                n.kind = Node::Kind::Int;
                n.i = x;
            }
            break;
        }
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.u = v.get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_float:
            n.kind = Node::Kind::Float;
            n.f = v.get<double>();
            // The number as originally written is not available here, so the text dump() produces
            // stands in for it in error messages.
            n.s = v.dump();
            break;
        case nlohmann::json::value_t::string:
            n.kind = Node::Kind::String;
            n.s = v.get<std::string>();
            break;
        case nlohmann::json::value_t::array:
            n.kind = Node::Kind::Array;
            for (const auto& item : v) n.items.push_back(from_value(item));
            break;
        case nlohmann::json::value_t::object:
            n.kind = Node::Kind::Object;
            for (auto it = v.begin(); it != v.end(); ++it) {
                n.members.emplace_back(it.key(), from_value(it.value()));
                // A placeholder that keeps key_ends as long as members; fields() indexes both with
                // the same number when it reports a duplicate.
                n.key_ends.push_back(0);
            }
            break;
        case nlohmann::json::value_t::binary: break;
    }
    return n;
}

// Goes through the Node tree instead of nlohmann's own parse, so that the depth cap, the refusal
// of a byte-order mark and the placed errors apply here too.
Result<nlohmann::json> parse_value(std::string_view text, std::size_t max_depth) {
    SKIV_TRY(Node n, parse(text, max_depth));
    return to_value(n);
}

std::string unexpected_string(std::string_view s) {
    // dump() adds the quotes and escapes. With the replace handler, invalid UTF-8 becomes U+FFFD;
    // the default handler would throw while an error message is being built.
    return "string " + nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string unexpected(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return n.b ? "boolean `true`" : "boolean `false`";
        case Node::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
        case Node::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
        // A Float node built without its text falls back to std::to_string, which writes six
        // decimals: 1.5 shows as 1.500000.
        case Node::Kind::Float: return "floating point `" + (n.s.empty() ? std::to_string(n.f) : n.s) + "`";
        case Node::Kind::String: return unexpected_string(n.s);
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

SkivError Reader::error_at(std::size_t offset, std::string_view description) const {
    return SkivError::json(std::string(description) + src_.where(offset));
}

SkivError Reader::error(const Node& at, std::string_view description) const {
    return error_at(at.end, description);
}

SkivError Reader::invalid_type(const Node& at, std::string_view expected) const {
    return error(at, "invalid type: " + unexpected(at) + ", expected " + std::string(expected));
}

// out needs at least as many slots as names, and slot i belongs to names[i]. The pointers refer
// into obj, so obj must outlive them and stay unchanged. After an error, out may be partly filled.
Result<void> Reader::fields(const Node& obj, std::string_view expected,
                            std::span<const std::string_view> names, std::span<const Node*> out) const {
    if (!obj.is_object()) return invalid_type(obj, expected);
    // Null means "not met yet" in the duplicate test below, so a pointer left from an earlier call
    // would make a first occurrence look like a repeat.
    for (auto& p : out) p = nullptr;
    UnknownKeys unknown;
    for (std::size_t m = 0; m < obj.members.size(); ++m) {
        const auto& [key, val] = obj.members[m];
        std::size_t i = 0;
        while (i < names.size() && names[i] != key) ++i;
        // An index equal to names.size() means the key is unknown. With names id and name,
        // {"id":1,"x":2,"x":3} fills out[0], remembers the first x, and fails on the second at
        // key_ends[2], which is 17. A known key whose value is null still sets its pointer, so
        // repeating it is caught as well.
        bool twice = i < names.size() ? out[i] != nullptr : unknown.repeat(key);
        if (twice) return error_at(obj.key_ends[m], "duplicate field `" + key + "`");
        if (i < names.size()) out[i] = &val;
    }
    return {};
}

SkivError Reader::missing(const Node& obj, std::string_view field) const {
    return error(obj, "missing field `" + std::string(field) + "`");
}

Result<std::string> Reader::string(const Node& n) const {
    if (!n.is_string()) return invalid_type(n, "a string");
    return n.s;
}

Result<bool> Reader::boolean(const Node& n) const {
    if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
    return n.b;
}

Result<std::uint64_t> Reader::u64(const Node& n) const {
    if (n.kind == Node::Kind::UInt) return n.u;
    // Int means negative, so the type is right but the value out of range, hence "invalid value".
    // A float such as 1.0 falls through to "invalid type", even though it is whole.
    if (n.kind == Node::Kind::Int)
        return error(n, "invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
    return invalid_type(n, "u64");
}

Result<std::uint32_t> Reader::u32(const Node& n) const {
    if (n.kind == Node::Kind::UInt) {
        // Must come before the cast, which would wrap: 4294967295 passes, while 4294967296 would
        // turn into 0.
        if (n.u > 0xFFFFFFFFull)
            return error(n, "invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
        return static_cast<std::uint32_t>(n.u);
    }
    if (n.kind == Node::Kind::Int)
        return error(n, "invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
    return invalid_type(n, "u32");
}

Result<std::string> Reader::req_string(const Node& obj, const Node* n, std::string_view field) const {
    // A null pointer is how fields() marks an absent field. A field that is present but holds JSON
    // null goes on to string() and fails as an invalid type instead.
    if (!n) return missing(obj, field);
    return string(*n);
}

Result<std::optional<std::string>> Reader::opt_string(const Node* n) const {
    // The pointer is tested before it is dereferenced. A present value of another type is still an
    // error, not nullopt.
    if (!n || n->is_null()) return std::optional<std::string>{};
    SKIV_TRY(std::string s, string(*n));
    return std::optional<std::string>(std::move(s));
}

}  // namespace skiv::json
