#pragma once
// Field codecs shared by the readers and writers of the workspace records.
//
// Readers follow serde's rules and wording so that a state file written by
// any version of the tools reads the same way: keys in any order, unknown
// keys skipped, a known key twice refused, the first problem in text order
// reported with its place.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "util/instant.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/uuid.hpp"

namespace skiv::record_json {

using json::Node;
using json::Reader;
using json::Writer;

// Index of `key` in `names`, or names.size().
inline std::size_t index_of(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return names.size();
}

// Walks the members of a record object in text order: `on(index, value)` is
// called for each known key (it returns Result<void>); unknown keys are
// skipped; any key given a second time fails. `seen[i]` tells afterwards
// whether names[i] was present.
template <std::size_t N, class F>
Result<void> members(const Reader& r, const Node& obj, std::string_view expected,
                     const std::array<std::string_view, N>& names, std::array<bool, N>& seen, F&& on) {
    if (!obj.is_object()) return r.invalid_type(obj, expected);
    seen.fill(false);
    json::UnknownKeys unknown;
    for (std::size_t m = 0; m < obj.members.size(); ++m) {
        const auto& [key, value] = obj.members[m];
        std::size_t i = index_of(names, key);
        if (i == N) {
            if (unknown.repeat(key)) return r.error_at(obj.key_ends[m], "duplicate field `" + key + "`");
            continue;
        }
        if (seen[i]) return r.error_at(obj.key_ends[m], "duplicate field `" + key + "`");
        seen[i] = true;
        SKIV_TRY_VOID(on(i, value));
    }
    return {};
}

// The first required field (table order) that is absent, as "missing field `x`".
template <std::size_t N>
Result<void> require(const Reader& r, const Node& obj, const std::array<std::string_view, N>& names,
                     const std::array<bool, N>& seen, const std::array<bool, N>& required) {
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && !seen[i]) return r.missing(obj, names[i]);
    return {};
}

// --- reading values ---------------------------------------------------------

Result<std::string> text(const Reader& r, const Node& n);
Result<std::optional<std::string>> opt_text(const Reader& r, const Node& n);
Result<std::filesystem::path> path(const Reader& r, const Node& n);
Result<Uuid> uuid(const Reader& r, const Node& n);
Result<Instant> instant(const Reader& r, const Node& n);

// Null reads as absent; anything else through `read`.
template <class F>
auto optional(const Reader& r, const Node& n, F&& read)
    -> Result<std::optional<typename decltype(read(r, n))::value_type>> {
    using T = typename decltype(read(r, n))::value_type;
    if (n.is_null()) return std::optional<T>{};
    auto v = read(r, n);
    if (!v.ok()) return std::move(v).error();
    return std::optional<T>(std::move(v).value());
}

template <class F>
auto list(const Reader& r, const Node& n, F&& read)
    -> Result<std::vector<typename decltype(read(r, n))::value_type>> {
    using T = typename decltype(read(r, n))::value_type;
    if (!n.is_array()) return r.invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto v = read(r, item);
        if (!v.ok()) return std::move(v).error();
        out.push_back(std::move(v).value());
    }
    return out;
}

// An enumeration's variant as read: its index in the name table, and the
// message when it is the variant that carries one.
struct Variant {
    std::size_t index = 0;
    std::string message;
};

// Reads an enumeration written as its variant name, or, for the one variant
// at `message_variant` (npos when none), as {"Name": "message"}.
Result<Variant> variant(const Reader& r, const Node& n, std::string_view expected,
                        std::span<const std::string_view> names,
                        std::size_t message_variant = std::string_view::npos);

// serde's list of allowed names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// --- writing values ---------------------------------------------------------

// Fails with "path contains invalid UTF-8 characters" (a JSON writer error).
Result<void> path(Writer& w, const std::filesystem::path& p);
void uuid(Writer& w, const Uuid& id);
void instant(Writer& w, const Instant& t);
void opt_text(Writer& w, const std::optional<std::string>& s);

}  // namespace skiv::record_json
