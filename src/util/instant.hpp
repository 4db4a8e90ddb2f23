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
    static Instant from_unix_nanos(std::int64_t ns) {
        std::int64_t secs = ns / 1000000000, sub = ns % 1000000000;
        if (sub < 0) {
            sub += 1000000000;
            secs -= 1;
        }
        return from_unix(secs, static_cast<std::uint32_t>(sub));
    }
    // Seconds since the epoch and the nanoseconds (0..999,999,999) past them;
    // covers every four-digit year, beyond the range of 64-bit nanoseconds.
    static Instant from_unix(std::int64_t secs, std::uint32_t nanos) {
        Instant i;
        i.secs_ = secs;
        i.nanos_ = nanos;
        return i;
    }
    // RFC 3339 date-time with any offset, converted to UTC.
    static std::optional<Instant> parse(std::string_view text);

    // Only meaningful between the years 1678 and 2261.
    std::int64_t unix_nanos() const { return secs_ * 1000000000 + nanos_; }
    std::int64_t unix_seconds() const { return secs_; }
    std::uint32_t subsec_nanos() const { return nanos_; }
    // Ends in "Z" (state file form).
    std::string to_rfc3339_z() const;
    // Ends in "+00:00" (tool reply form).
    std::string to_rfc3339_offset() const;

    auto operator<=>(const Instant&) const = default;

private:
    std::string format(std::string_view suffix) const;
    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace skiv
