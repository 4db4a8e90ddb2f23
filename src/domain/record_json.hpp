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
#include <type_traits>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "util/instant.hpp"
#include "util/json_pull.hpp"
#include "util/json_write.hpp"
#include "util/uuid.hpp"

namespace skiv::record_json {

using json::Pull;
using json::Writer;

// Index of `key` in `names`, or names.size().
inline std::size_t index_of(std::span<const std::string_view> names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return i;
    return names.size();
}

// Reads a record object in text order: `on(index)` reads the value of each
// known key (it returns Result<void>); values of unknown keys are skipped;
// any key given a second time fails. `seen[i]` tells afterwards whether
// names[i] was present.
template <std::size_t N, class F>
Result<void> members(Pull& p, std::string_view expected, const std::array<std::string_view, N>& names,
                     std::array<bool, N>& seen, F&& on) {
    SKIV_TRY_VOID(p.begin_object(expected));
    seen.fill(false);
    json::UnknownKeys unknown;
    std::size_t next = 0;  // writers put keys in table order: try that one first
    std::string_view key;
    for (;;) {
        SKIV_TRY(bool more, p.next_key(key));
        if (!more) return {};
        std::size_t i = next < N && names[next] == key ? next : index_of(names, key);
        if (i == N) {
            if (unknown.repeat(key)) return p.error_at(p.key_end(), "duplicate field `" + std::string(key) + "`");
            SKIV_TRY_VOID(p.skip());
            continue;
        }
        if (seen[i]) return p.error_at(p.key_end(), "duplicate field `" + std::string(key) + "`");
        seen[i] = true;
        next = i + 1;
        SKIV_TRY_VOID(on(i));
    }
}

// The first required field (table order) that is absent, as "missing field
// `x`" at the closing brace members() just read.
template <std::size_t N>
Result<void> require(const Pull& p, const std::array<std::string_view, N>& names, const std::array<bool, N>& seen,
                     const std::array<bool, N>& required) {
    for (std::size_t i = 0; i < N; ++i)
        if (required[i] && !seen[i]) return p.error_at(p.end(), "missing field `" + std::string(names[i]) + "`");
    return {};
}

// --- reading values ---------------------------------------------------------

Result<std::string> text(Pull& p);
Result<std::optional<std::string>> opt_text(Pull& p);
Result<std::filesystem::path> path(Pull& p);
Result<Uuid> uuid(Pull& p);
Result<Instant> instant(Pull& p);

// Null reads as absent; anything else through `read`.
template <class F>
auto optional(Pull& p, F&& read) -> Result<std::optional<typename std::invoke_result_t<F&, Pull&>::value_type>> {
    using T = typename std::invoke_result_t<F&, Pull&>::value_type;
    if (p.null()) return std::optional<T>{};
    auto v = read(p);
    if (!v.ok()) return std::move(v).error();
    return std::optional<T>(std::move(v).value());
}

template <class F>
auto list(Pull& p, F&& read) -> Result<std::vector<typename std::invoke_result_t<F&, Pull&>::value_type>> {
    using T = typename std::invoke_result_t<F&, Pull&>::value_type;
    SKIV_TRY_VOID(p.begin_array("a sequence"));
    // Sized up front: growing a vector of tens of thousands of records moves
    // each several times into memory faulted in afresh. The room asked for
    // stays within twice the text left, whatever the text holds.
    std::vector<T> out;
    out.reserve(p.items_ahead(2 * p.bytes_ahead() / sizeof(T) + 1));
    for (;;) {
        SKIV_TRY(bool more, p.next_item());
        if (!more) return out;
        auto v = read(p);
        if (!v.ok()) return std::move(v).error();
        out.push_back(std::move(v).value());
    }
}

// An enumeration's variant as read: its index in the name table, and the
// message when it is the variant that carries one.
struct Variant {
    std::size_t index = 0;
    std::string message;
};

// Reads an enumeration written as its variant name, or, for the one variant
// at `message_variant` (npos when none), as {"Name": "message"}.
Result<Variant> variant(Pull& p, std::string_view expected, std::span<const std::string_view> names,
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
