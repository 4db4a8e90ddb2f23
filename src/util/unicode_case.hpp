#pragma once
// Letter case by code point, for every script Unicode gives case to.

#include <string_view>

namespace skiv::text {

// The simple case folding of `c` (one code point to one): "É" to "é", "Σ"
// and "ς" to "σ"; `c` itself when it has none.
char32_t fold_case(char32_t c);

// A lower-case letter (General_Category Ll).
bool is_lower_case(char32_t c);

// A letter that folding changes and that is not lower case: upper-case and
// title-case letters ("ς" and "ſ" fold too, yet are lower case).
inline bool is_upper_case(char32_t c) { return fold_case(c) != c && !is_lower_case(c); }

// The code point that starts at s[i], and i moved past it; an invalid
// sequence gives U+FFFD and moves one byte on. i < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace skiv::text
