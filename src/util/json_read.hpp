#pragma once
// Strict JSON reading for the core's records.
//
// Text is parsed (through nlohmann-json's SAX interface) into a small tree
// that remembers where each value and key ended, so typed readers can say
// "missing field `x` at line L column C". Keys given twice are kept in the
// tree; typed readers refuse them, untyped conversion keeps the last one.
// Nesting is capped so hostile input cannot exhaust the stack. A leading
// byte-order mark is refused like any other stray character. (The state
// file's records are read without a tree: util/json_pull.hpp.)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "util/text.hpp"

namespace skiv::json {

inline constexpr std::size_t kMaxDepth = 128;

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;   // Int: negative integers
    std::uint64_t u = 0;  // UInt: non-negative integers
    double f = 0;         // Float
    std::string s;        // String value; Float: the number as written
    std::size_t end = 0;  // byte offset where the value ended (0 when not from text)
    std::vector<Node> items;                                 // Array
    std::vector<std::pair<std::string, Node>> members;       // Object, in text order
    std::vector<std::size_t> key_ends;                       // Object: where each key ended

    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_null() const { return kind == Kind::Null; }
    // First member of that name (typed readers check duplicates themselves).
    const Node* find(std::string_view key) const;
};

// Keys a record does not know are skipped, but a key given twice still fails
// the read: this remembers the unknown ones met so far in one object.
class UnknownKeys {
public:
    // True when `key` was already met. Keys are copied: a streaming reader's
    // key text does not outlive the next read.
    bool repeat(std::string_view key) {
        for (const auto& k : keys_)
            if (k == key) return true;
        keys_.emplace_back(key);
        return false;
    }

private:
    std::vector<std::string> keys_;
};

// Where a typed reader's errors are placed; empty for values not read from text.
class Source {
public:
    Source() = default;
    explicit Source(std::string_view text) : text_(text) {}
    // A source keeps a view of the text.
    template <text::DyingString S>
    explicit Source(S&&) = delete;
    // "" or " at line L column C".
    std::string where(std::size_t offset) const;
    bool has_text() const { return !text_.empty(); }

private:
    std::string_view text_;
};

// Parse one JSON value; only white space may follow it.
// Errors are SkivError::json("{description} at line {} column {}").
Result<Node> parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// The error parse() gives for `text`, or nullopt when it parses; builds no
// tree. Readers that stop at their first fault use it so that a syntax
// fault anywhere in the text, or nesting too deep, wins over their own.
std::optional<SkivError> syntax_error(std::string_view text, std::size_t max_depth = kMaxDepth);

// A text that starts with a UTF-8 byte-order mark is refused with this error.
bool starts_with_bom(std::string_view text);
SkivError bom_error();

// Untyped conversions (objects keep their keys sorted; a duplicate keeps the last value).
nlohmann::json to_value(const Node& node);
Node from_value(const nlohmann::json& value);

// Parse straight into an untyped value (for protocol payloads).
Result<nlohmann::json> parse_value(std::string_view text, std::size_t max_depth = kMaxDepth);

// serde-style description of what a node is: "integer `5`", "string \"x\"", "map" ...
std::string unexpected(const Node& node);
// The same for a string value: "string \"x\"".
std::string unexpected_string(std::string_view s);

// Typed reading context: formats errors with the source's positions.
class Reader {
public:
    explicit Reader(Source src = {}) : src_(src) {}

    SkivError error(const Node& at, std::string_view description) const;
    SkivError error_at(std::size_t offset, std::string_view description) const;
    SkivError invalid_type(const Node& at, std::string_view expected) const;

    // Collects an object's known members. `names` lists the fields; `out` gets one
    // pointer per name (nullptr when absent). Fails on a non-object or a key twice.
    Result<void> fields(const Node& obj, std::string_view expected,
                        std::span<const std::string_view> names,
                        std::span<const Node*> out) const;
    // "missing field `x`" at the end of the object.
    SkivError missing(const Node& obj, std::string_view field) const;

    Result<std::string> string(const Node& n) const;
    Result<bool> boolean(const Node& n) const;
    Result<std::uint64_t> u64(const Node& n) const;
    Result<std::uint32_t> u32(const Node& n) const;

    // Required field helpers.
    Result<std::string> req_string(const Node& obj, const Node* n, std::string_view field) const;
    // Optional field: absent or null gives nullopt.
    Result<std::optional<std::string>> opt_string(const Node* n) const;

private:
    Source src_;
};

}  // namespace skiv::json
