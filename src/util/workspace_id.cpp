/*
 * Derives a workspace's id by hashing its canonical path and writing the hash as hex. workspace_id
 * chains the three steps: workspace_id_message turns the path into bytes, siphash13 reduces them
 * to 64 bits and format_workspace_id prints those. A change to any step gives existing directories
 * other ids. The display name is taken from the path separately and has no part in the id.
 */
#include "util/workspace_id.hpp"

#include <bit>
#include <cstdio>

#include "util/text.hpp"

namespace skiv {
namespace {

std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t siphash13(std::string_view message) {
    // With a zero key the initial words are the constants themselves.
    SipState s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t n = message.size();
    std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes + i, 8));
    // The last word holds the 0 to 7 leftover bytes with the length's low byte on top, and is
    // compressed even when nothing is left over. A message of 11 bytes gives one whole word, then
    // three bytes under 0x0B.
    std::uint64_t last = load_le(bytes + whole, n - whole) | (std::uint64_t(n & 0xff) << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();  // three finalization rounds
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string workspace_id_message(std::string_view canonical_path) {
    std::string message;
    std::uint64_t w = 0;
    std::size_t i = 0;
    while (i <= canonical_path.size()) {
        std::size_t slash = canonical_path.find('/', i);
        if (slash == std::string_view::npos) slash = canonical_path.size();
        std::string_view component = canonical_path.substr(i, slash - i);
        i = slash + 1;
        if (component.empty() || component == ".") continue;
        message.append(component);
        // Keeps component boundaries in the hash: /ab/c and /a/bc both append abc, but w ends as
        // 0x6000000000000000 for the first and 0x9000000000000000 for the second.
        w = std::rotr(w + component.size(), 2);
    }
    for (int b = 0; b < 8; ++b) message.push_back(static_cast<char>((w >> (8 * b)) & 0xff));
    return message;
}

std::string format_workspace_id(std::uint64_t hash) {
    char buf[24];
    // Twelve is a minimum width; a full 64-bit value takes 16 digits, which still fit buf.
    int n = std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(hash));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string workspace_id(std::string_view canonical_path) {
    return format_workspace_id(siphash13(workspace_id_message(canonical_path)));
}

std::string workspace_name(const std::filesystem::path& canonical_root) {
    std::string last = canonical_root.filename().native();
    if (last.empty()) return "unknown";
    return text::lossy_utf8(last);
}

}  // namespace skiv
