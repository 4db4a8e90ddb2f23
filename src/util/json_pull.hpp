#pragma once
// Reads JSON text front to back, straight into typed records: no tree, each
// value visited once. For the state file, which can run to tens of megabytes.
//
// It accepts exactly what json::parse accepts (nesting capped the same way).
// A record reader stops at its first fault and reports it as the tree-based
// readers do: "invalid type: ..., expected ..." at the end of the value,
// "missing field `x`" at the object's closing brace, "duplicate field `x`"
// after the key. read_document() makes the result the same as parsing the
// whole text first: a syntax fault anywhere in the text wins, with
// json::parse's text and place.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/result.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace skiv::json {

class Pull {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

    explicit Pull(std::string_view text, std::size_t max_depth = kMaxDepth);
    // The reader keeps a view of the text.
    template <text::DyingString S>
    explicit Pull(S&&, std::size_t = kMaxDepth) = delete;
    Pull(const Pull&) = delete;
    Pull& operator=(const Pull&) = delete;

    // Skips white space; what kind of value starts next (Invalid when none can).
    Kind peek();

    // Where the last value read (or the object or array just closed) ended,
    // and where the last key read ended: places for errors.
    std::size_t end() const { return end_; }
    std::size_t key_end() const { return key_end_; }

    // "{description} at line L column C", placed after `offset` bytes.
    SkivError error_at(std::size_t offset, std::string_view description) const;
    // Reads the next value whole and describes it: "invalid type: map, expected {expected}".
    SkivError invalid_type(std::string_view expected);
    // The same for a value already read.
    SkivError invalid_type(const Node& value, std::string_view expected) const;

    // --- Values. Each reads the next value; another kind is an invalid type.

    // A string's text; valid until the next read (it may lie in the text or
    // in a buffer of the reader's).
    Result<std::string_view> string(std::string_view expected);
    Result<bool> boolean();
    Result<std::uint64_t> u64();
    Result<std::uint32_t> u32();
    // Consumes the next value when it is null.
    bool null();
    // Any value: scalars whole, arrays and objects as empty nodes (kind and
    // end only), for error texts and enumeration forms.
    Result<Node> value();
    // Any value, checked and dropped.
    Result<void> skip();

    // --- Arrays and objects

    Result<void> begin_object(std::string_view expected);
    // The next key (its text valid until the next read) with the ':' after
    // it; false once the closing brace is consumed.
    Result<bool> next_key(std::string_view& key);
    Result<void> begin_array(std::string_view expected);
    // True when an item follows (read it next); false once the closing
    // bracket is consumed.
    Result<bool> next_item();
    // Right after begin_array(): how many items the array holds, at most
    // `most`, found by a scan that follows only strings and brackets. A
    // capacity hint, exact for valid text; reading the items checks them.
    std::size_t items_ahead(std::size_t most) const;
    // Bytes of text not read yet.
    std::size_t bytes_ahead() const { return static_cast<std::size_t>(end_of_text_ - p_); }

    // After the value: true when only white space remains. (json::parse
    // takes a NUL byte as the end of the text; so does this.)
    bool at_end();
    // A syntax fault at the current place.
    SkivError syntax() const;

private:
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    void skip_space();
    Result<std::string_view> scan_string();
    Result<Node> scan_number();
    bool literal(std::string_view word);
    Result<void> open();
    void close();

    const char* begin_;
    const char* p_;
    const char* end_of_text_;
    std::string_view text_;
    Reader reader_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;       // arrays and objects open now
    bool fresh_ = false;          // just after '[' or '{'
    std::size_t end_ = 0;
    std::size_t key_end_ = 0;
    std::string scratch_;         // a string's text when it holds escapes
};

// json::parse's error when `text` does not parse, else `own`.
SkivError settle(std::string_view text, SkivError own);

// Reads all of `text` with `read` (called as read(Pull&), returning a
// Result); only white space may follow the value, and a leading byte-order
// mark is refused.
template <class F>
auto read_document(std::string_view text, F&& read) -> std::invoke_result_t<F&, Pull&> {
    if (starts_with_bom(text)) return bom_error();
    Pull p(text);
    auto out = read(p);
    if (!out.ok()) return settle(text, std::move(out).error());
    if (!p.at_end()) return settle(text, p.syntax());
    return out;
}

}  // namespace skiv::json
