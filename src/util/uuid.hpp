#pragma once
// Version-4 ids, written as 36-character lower-case hyphenated text.

#include <array>
#include <compare>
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
