/*
 * Finds letter case by binary search in tables of runs, with ASCII answered directly.
 * next_code_point() supplies the code points from UTF-8 text.
 */
#include "util/unicode_case.hpp"

#include <algorithm>
#include <iterator>

#include "util/text.hpp"

namespace skiv::text {
namespace {

// Stands for every stride-th code point from `first` to `last`, both included; adding `offset`
// gives the folded one.
struct FoldRun {
    char32_t first, last;
    int stride, offset;
};
struct LowerRun {
    char32_t first, last;
    int stride;
};

#include "util/case_fold_table.inc"

// The run that may hold `c`: the last one that starts at or before it.
template <typename Run, std::size_t N>
const Run* run_for(const Run (&runs)[N], char32_t c) {
    // Works only if the runs are sorted by `first` and do not overlap.
    auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                               [](char32_t v, const Run& r) { return v < r.first; });
    if (it == std::begin(runs)) return nullptr;
    const Run* r = std::prev(it);
    // With stride 2 a run from 0x100 holds 0x102 but not 0x101.
    if (c > r->last || (c - r->first) % static_cast<char32_t>(r->stride) != 0) return nullptr;
    return r;
}

}  // namespace

char32_t fold_case(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    const FoldRun* r = run_for(kFoldRuns, c);
    // Signed arithmetic, as an offset may be negative.
    return r ? static_cast<char32_t>(static_cast<int>(c) + r->offset) : c;
}

bool is_lower_case(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return run_for(kLowerRuns, c) != nullptr;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits; each continuation byte then adds six.
    char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return c;
}

}  // namespace skiv::text
