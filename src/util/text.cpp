/*
 * UTF-8 helpers built on one strict decoder, valid_seq_len(), which gives the length of the
 * sequence at a position and, if asked, its code point. Validation, lossy decoding, trimming and
 * lower-casing step through the text with it, and each decides for itself what an invalid byte
 * means: fail, replace, stop or copy. The trimming, line and truncation functions return views
 * into their argument, so that text must outlive the result.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>

namespace skiv::text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t valid_seq_len(std::string_view s, std::size_t i, char32_t* out = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) {
        if (out) *out = c;
        return 1;
    }
    // True when s[k] exists and has the form 10xxxxxx of a continuation byte.
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes C0 and C1 are left out because they could only encode ASCII in an overlong form;
    // 80 to BF cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || !cont(i + 1)) return 0;
        if (out) *out = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 2) return 0;
        unsigned char c1 = b(i + 1);
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // encode a surrogate, U+D800 to U+DFFF.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if (!cont(i + 1)) return 0;
        if (n < 3 || !cont(i + 2)) return 0;
        // For E2 82 AC this gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
        if (out) *out = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 2) return 0;
        unsigned char c1 = b(i + 1);
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would exceed
        // U+10FFFF.
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if (!cont(i + 1)) return 0;
        if (n < 3 || !cont(i + 2)) return 0;
        if (n < 4 || !cont(i + 3)) return 0;
        if (out)
            *out = ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                   (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

// Length of the maximal invalid prefix to replace by one U+FFFD (WHATWG rule).
std::size_t invalid_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t k = i + 1;
    for (std::size_t j = 0; j < need && k < s.size(); ++j, ++k) {
        unsigned char x = b(k);
        if (x < lo || x > hi) break;
        // Only the first continuation byte has a narrowed range; later ones take the full 80 to
        // BF.
        lo = 0x80;
        hi = 0xBF;
    }
    return k - i;
}

// Decode the code point ending at s[end) going backwards; returns its start.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) { return valid_seq_len(s, i); }

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII, 32 or 8 bytes at a time: replies of megabytes
        // are checked whole, and their every key and value before that.
        if (s.size() - i >= 32) {
            // Copied with memcpy because the text may have any alignment. A byte outside ASCII has
            // its top bit set, so a single test of the joined words covers all 32 bytes.
            std::uint64_t w[4];
            std::memcpy(w, s.data() + i, 32);
            if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) == 0) {
                i += 32;
                continue;
            }
        }
        // Also catches shorter ASCII stretches in mixed text, where the 32-byte test fails.
        if (s.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = valid_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid input, the usual case, is copied in one piece.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t n = valid_seq_len(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            // U+FFFD takes three bytes, so the output can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            i += invalid_len(bytes, i);
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = valid_seq_len(s, i, &cp);
        // An invalid byte ends the trimming and stays in the text.
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = prev_char_start(s, end);
        char32_t cp = 0;
        std::size_t n = valid_seq_len(s, start, &cp);
        // The sequence must fill start to end exactly. For "a" followed by a stray 80, the step
        // back lands on "a" with length 1 instead of 2, so trimming stops.
        if (n != end - start || !is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Empty text gives no lines, and "a\n\nb\n" gives "a", "" and "b": after the last line feed
    // `start` equals the size and the loop ends.
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string_view line = s.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        // An empty `from` would match at every position without moving on, so the text is returned
        // unchanged.
        if (hit == std::string_view::npos || from.empty()) {
            out.append(s.substr(pos));
            break;
        }
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // Goes on after the match in the source, so inserted text is not searched again: "aaa"
        // with "aa" replaced by "b" becomes "ba".
        pos = hit + from.size();
    }
    return out;
}

std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[cut] is the first byte to be dropped; while it is a continuation byte the cut lies inside
    // a character. For "aé" (61 C3 A9) and a limit of 2, s[2] is A9, so the cut moves to 1 and
    // leaves "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = valid_seq_len(s, i, &cp);
        // Invalid bytes are copied as they are, not replaced.
        if (n == 0) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        if (n == 1) {
            char c = s[i];
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            i += 1;
            continue;
        }
        char32_t lc = cp;
        // Within these ranges U+00D7 is the multiplication sign and U+03A2 is unassigned, so both
        // are left alone.
        if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2))
            lc = cp + 0x20;
        else if (cp >= 0x410 && cp <= 0x42F)
            lc = cp + 0x20;
        else if (cp >= 0x400 && cp <= 0x40F)
            lc = cp + 0x50;
        if (lc == cp) {
            out.append(s.substr(i, n));
        } else if (lc < 0x800) {
            // Two-byte form: "É" is U+00C9, becomes U+00E9 and is written as C3 A9.
            out.push_back(static_cast<char>(0xC0 | (lc >> 6)));
            out.push_back(static_cast<char>(0x80 | (lc & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (lc >> 12)));
            out.push_back(static_cast<char>(0x80 | ((lc >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (lc & 0x3F)));
        }
        i += n;
    }
    return out;
}

}  // namespace skiv::text
