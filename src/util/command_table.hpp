#pragma once
// The shape of a table of named commands, shared by the tool server's tools
// and the desktop's commands: one row per command holding its exact name,
// its parameters, its body and what else the table keeps per row, found by
// exact name. Arguments are decoded row by row before any body runs, each
// table under its own rules (what a missing or mistyped value means, and how
// a refusal reads).

#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace skiv::table {

template <class Kind>
struct Param {
    std::string_view key;
    Kind kind;
    bool optional = false;  // may be left out
    std::string_view description = {};
    // A file system path: a text holding a NUL byte is refused before any
    // rule or body sees it (every system call would cut it short there).
    bool path = false;
};

// The refusal of a path argument holding a NUL byte, in every table.
inline constexpr std::string_view kNulInPath = "Invalid path: contains a NUL byte";

struct NoExtra {};

template <class Kind, class Body, class Extra = NoExtra>
struct Row {
    using ParamType = Param<Kind>;

    std::string_view name;
    std::span<const ParamType> params;
    Body body;
    std::string_view description = {};
    Extra extra = {};
};

// The row named exactly `name` (case and all), or nullptr.
template <class R>
const R* find_row(std::span<const R> rows, std::string_view name) {
    for (const R& row : rows)
        if (row.name == name) return &row;
    return nullptr;
}

// Arguments already decoded against a row's parameters. The accessors
// without "opt" are for parameters the rules always fill in (required ones);
// decoding made sure they are there.
template <class... Ts>
class Args {
public:
    using Value = std::variant<Ts...>;

    const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
    std::optional<std::string> opt_text(std::string_view key) const { return opt<std::string>(key); }
    bool flag(std::string_view key) const { return std::get<bool>(at(key)); }
    std::optional<bool> opt_flag(std::string_view key) const { return opt<bool>(key); }
    std::uint64_t number(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
    std::optional<std::uint64_t> opt_number(std::string_view key) const { return opt<std::uint64_t>(key); }
    const std::vector<std::string>& texts(std::string_view key) const {
        return std::get<std::vector<std::string>>(at(key));
    }

    void set(std::string_view key, Value v) { values_.insert_or_assign(std::string(key), std::move(v)); }
    bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

protected:
    const Value& at(std::string_view key) const {
        auto it = values_.find(key);
        assert(it != values_.end());
        return it->second;
    }
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return std::get<T>(it->second);
    }

private:
    std::map<std::string, Value, std::less<>> values_;
};

// The value under `key`, looked up only when `args` is an object; nullptr
// when there is none.
inline const nlohmann::json* arg_value(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// True when `p` is a path and `value` a text holding a NUL byte.
template <class Kind>
bool nul_in_path(const Param<Kind>& p, const nlohmann::json* value) {
    return p.path && value && value->is_string() &&
           value->template get_ref<const std::string&>().find('\0') != std::string::npos;
}

// Runs the table's rule on each parameter of the row, in row order, with the
// value found for it (nullptr when absent); the rule stores what it decodes
// in `out` and answers a refusal (an empty optional to go on). A path
// holding a NUL byte is refused with `refuse(kNulInPath)`, the table's own
// form of a refusal. The first refusal ends decoding and is returned.
template <class R, class A, class Rule, class Refuse>
auto decode(const R& row, const nlohmann::json& args, A& out, Rule&& rule, Refuse&& refuse)
    -> decltype(rule(row.params.front(), arg_value(args, {}), out)) {
    for (const auto& p : row.params) {
        const nlohmann::json* value = arg_value(args, p.key);
        if (nul_in_path(p, value)) return refuse(kNulInPath);
        if (auto refused = rule(p, value, out)) return refused;
    }
    return {};
}

}  // namespace skiv::table
