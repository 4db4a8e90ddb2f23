#pragma once
// Version-4 ids, written as 36-character lower-case hyphenated text.

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skiv {

class Uuid {
public:
    Uuid() = default;
    static Uuid new_v4();
    // Accepts hyphenated, 32 hex digits, {hyphenated} and urn:uuid:hyphenated; any case.
    static std::optional<Uuid> parse(std::string_view text);
    // Accepts only the 36-character hyphenated form, any case (the state file's form).
    static std::optional<Uuid> parse_hyphenated(std::string_view text);

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return b_; }

    auto operator<=>(const Uuid&) const = default;

private:
    std::array<std::uint8_t, 16> b_{};
};

}  // namespace skiv

// For hash maps keyed by id: every byte counts (ids in tests differ only at the end).
template <>
struct std::hash<skiv::Uuid> {
    std::size_t operator()(const skiv::Uuid& id) const noexcept {
        std::uint64_t lo = 0, hi = 0;
        for (int i = 0; i < 8; ++i) {
            hi = hi << 8 | id.bytes()[i];
            lo = lo << 8 | id.bytes()[8 + i];
        }
        return static_cast<std::size_t>((hi * 0x9E3779B97F4A7C15ull) ^ (lo + 0x632BE59BD9B4E019ull + (hi >> 29)));
    }
};
