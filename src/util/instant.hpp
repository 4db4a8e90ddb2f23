#pragma once
// UTC instants with nanosecond precision and their RFC 3339 text.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skiv {

class Instant {
public:
    Instant() = default;
    static Instant now();
    static Instant from_unix_nanos(std::int64_t ns) { Instant i; i.ns_ = ns; return i; }
    // RFC 3339 date-time with any offset, converted to UTC.
    static std::optional<Instant> parse(std::string_view text);

    std::int64_t unix_nanos() const { return ns_; }
    // Ends in "Z" (state file form).
    std::string to_rfc3339_z() const;
    // Ends in "+00:00" (tool reply form).
    std::string to_rfc3339_offset() const;

    auto operator<=>(const Instant&) const = default;

private:
    std::string format(std::string_view suffix) const;
    std::int64_t ns_ = 0;
};

}  // namespace skiv
