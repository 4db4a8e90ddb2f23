#pragma once
// Streaming JSON writer for records: keys in the order written, pretty with a
// two-space indent or compact. Strings get the standard escapes only; other
// characters, non-ASCII included, are written as their UTF-8 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skiv::json {

class Writer {
public:
    explicit Writer(bool pretty = true) : pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    void null();
    void boolean(bool b);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Splice an already rendered JSON value (compact form).
    void raw(std::string_view json);

    // Convenience for "key": value pairs.
    void field(std::string_view k, std::string_view s) { key(k); string(s); }
    void field_null(std::string_view k) { key(k); null(); }

    // False once a key or string that is not valid UTF-8 was written: such
    // output could not be read back, so callers refuse to use it.
    bool valid_utf8() const { return valid_utf8_; }

    std::string& out() { return out_; }
    std::string take() { return std::move(out_); }
    // Room for `n` bytes of output. Tens of megabytes get large pages where
    // the system grants them: faulting a fresh buffer in 4 KiB pages cost
    // about as much as writing it.
    void reserve(std::size_t n);

private:
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent();

    bool pretty_;
    std::string out_;
    struct Frame {
        bool empty = true;
    };
    std::vector<Frame> stack_;
    bool after_key_ = false;
    bool valid_utf8_ = true;
};

// Append `s` as a quoted JSON string.
void escape_into(std::string& out, std::string_view s);
// Write the escaped bytes of `s` from `from` on, without quotes, at `out`
// for as long as they surely fit before `end`; `out` moves past them and the
// return is where in `s` it stopped. Lets a large string be written in
// parts: the parts joined are escape_into's text between its quotes.
std::size_t escape_part(std::string_view s, std::size_t from, char*& out, char* end);
// Append `s` as a quoted JSON string that is also a JavaScript string literal
// anywhere in a script's text, `s` read as UTF-8 with each invalid sequence
// replaced by U+FFFD.
void escape_for_script_into(std::string& out, std::string_view s);

}  // namespace skiv::json
