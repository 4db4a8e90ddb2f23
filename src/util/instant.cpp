/*
 * Turns RFC 3339 text into a UTC instant and back. parse checks the fixed-position date and time,
 * then an optional fraction, then the required offset, and joins them through days_from_civil.
 * format goes the other way: it splits the stored seconds into days and a time of day, and
 * civil_from_days gives the date.
 */
#include "util/instant.hpp"

#include <cstdio>

namespace skiv {
namespace {

// Days from civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306 and
    // day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Rounds down for negative z as well, which keeps doe within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, whose year the next line
    // moves on by one.
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Instant Instant::now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

std::optional<Instant> Instant::parse(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test comes before s[4] and the other direct reads, which reach no further than
    // s[16].
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    int maxd = mdays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > maxd || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // The first digit is worth 100,000,000 ns, so .5 gives 500,000,000; after nine digits
        // scale is 0 and further digits are accepted but add nothing.
        std::int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            frac_ns += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    if (pos >= s.size()) return std::nullopt;
    std::int64_t offset_s = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // Subtracted from the local time below: 12:00:00+02:00 is 10:00:00 UTC.
        offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (second == 60) second = 59;  // a leap second folds onto the last second
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
    return from_unix(secs, static_cast<std::uint32_t>(frac_ns));
}

std::string Instant::format(std::string_view suffix) const {
    std::int64_t secs = secs_;
    std::int64_t sub = nanos_;
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // Division truncates towards zero, so one second before the epoch gives day 0 and rem -1; this
    // makes it day -1 and rem 86399, which is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // Digits written by hand: list_agents formats two instants for each of
    // tens of thousands of agents, and snprintf took up to a quarter of it.
    char buf[64];
    char* o = buf;
    // Fills `width` places from the right, with leading zeros. v must not be negative, and digits
    // beyond `width` are dropped, so years outside 0..9999 take the snprintf branch.
    auto digits = [&o](std::int64_t v, int width) {
        for (int k = width - 1; k >= 0; --k, v /= 10) o[k] = static_cast<char>('0' + v % 10);
        o += width;
    };
    if (y >= 0 && y <= 9999) {
        digits(y, 4);
    } else {
        o += std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
    }
    *o++ = '-';
    digits(m, 2);
    *o++ = '-';
    digits(d, 2);
    *o++ = 'T';
    digits(rem / 3600, 2);
    *o++ = ':';
    digits(rem / 60 % 60, 2);
    *o++ = ':';
    digits(rem % 60, 2);
    // The shortest of 3, 6 or 9 digits that loses nothing: 1,500,000 ns is .001500. Whole seconds
    // get no fraction.
    if (sub != 0) {
        *o++ = '.';
        if (sub % 1000000 == 0) digits(sub / 1000000, 3);
        else if (sub % 1000 == 0) digits(sub / 1000, 6);
        else digits(sub, 9);
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(o - buf) + suffix.size());
    out.append(buf, o);
    out.append(suffix);
    return out;
}

std::string Instant::to_rfc3339_z() const { return format("Z"); }
std::string Instant::to_rfc3339_offset() const { return format("+00:00"); }

}  // namespace skiv
