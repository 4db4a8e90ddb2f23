#pragma once
// Text helpers shared by the core: UTF-8 checks, lossy decoding, trimming.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace skiv::text {

// A string about to be destroyed: a temporary, or one moved from. The
// helpers below that hand back views into their argument refuse it at
// compile time (keep the string in a variable first), so no view can outlive
// the text it points into.
template <class T>
concept DyingString = std::same_as<std::remove_cv_t<T>, std::string>;

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// Length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Decode bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True for the code points Unicode calls White_Space.
bool is_unicode_space(char32_t c);

// Remove Unicode white space at both ends (input assumed UTF-8).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
template <DyingString S>
std::string_view trim(S&&) = delete;
template <DyingString S>
std::string_view trim_start(S&&) = delete;
template <DyingString S>
std::string_view trim_end(S&&) = delete;
// trim() as a string of its own, for text that is about to go away.
std::string trimmed(std::string_view s);

// Split at line feeds, dropping a carriage return before each; a final line
// feed does not start an empty line.
std::vector<std::string_view> lines(std::string_view s);
template <DyingString S>
std::vector<std::string_view> lines(S&&) = delete;

// Replace every occurrence of `from` by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Cut `s` at the last character boundary at or before `max_bytes`.
std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes);
template <DyingString S>
std::string_view truncate_at_char_boundary(S&&, std::size_t) = delete;

// Lower-case (ASCII letters and the common Latin-1/Greek/Cyrillic ranges).
std::string to_lower(std::string_view s);

}  // namespace skiv::text
