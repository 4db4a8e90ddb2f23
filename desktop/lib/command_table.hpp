#pragma once
// The row shape of the command bridge: name, parameters and body.

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"

namespace skiv::desktop {

struct Holders;

// The JSON types a parameter decodes from; the two settings records in
// their JSON form for the interface.
enum class ArgKind { Text, Bool, U16, U32, U64, TextList, GlobalSettings, WorkspaceSettings };

struct Param {
    std::string_view key;  // lower camel case, as the interface sends it
    ArgKind kind;
    bool optional = false;  // absent or null means none
};

// Arguments already checked against the row's parameters: the accessors
// cannot meet a missing or mistyped value for a parameter the row declares.
class Args {
public:
    using Value =
        std::variant<std::string, bool, std::uint64_t, std::vector<std::string>, GlobalConfig, WorkspaceConfig>;

    const std::string& text(std::string_view key) const { return std::get<std::string>(at(key)); }
    std::optional<std::string> opt_text(std::string_view key) const { return opt<std::string>(key); }
    bool flag(std::string_view key) const { return std::get<bool>(at(key)); }
    std::optional<bool> opt_flag(std::string_view key) const { return opt<bool>(key); }
    std::uint64_t number(std::string_view key) const { return std::get<std::uint64_t>(at(key)); }
    std::optional<std::uint64_t> opt_number(std::string_view key) const { return opt<std::uint64_t>(key); }
    const std::vector<std::string>& texts(std::string_view key) const {
        return std::get<std::vector<std::string>>(at(key));
    }
    const GlobalConfig& global_config(std::string_view key) const { return std::get<GlobalConfig>(at(key)); }
    const WorkspaceConfig& workspace_config(std::string_view key) const {
        return std::get<WorkspaceConfig>(at(key));
    }

    void set(std::string_view key, Value v) { values_.insert_or_assign(std::string(key), std::move(v)); }
    bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

private:
    // Only for parameters the row declares as required: decoding made sure
    // they are there.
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

    std::map<std::string, Value, std::less<>> values_;
};

// A command's value as rendered JSON: records keep the key order their
// writers give, and a state file's text goes out without a second parse.
using Reply = boost::asio::awaitable<Result<std::string>>;
// Compact JSON of a value built in place (ordered_json keeps insertion order);
// invalid UTF-8 in texts is replaced.
std::string json_text(const nlohmann::ordered_json& value);
inline constexpr std::string_view kNull = "null";

// A command body. Errors are answered with their text().
using Body = Reply (*)(std::shared_ptr<Holders> holders, Args args);

struct CommandRow {
    std::string_view name;
    std::span<const Param> params;
    Body body;
};

// The registered commands, one row each.
std::span<const CommandRow> command_rows();
// The row named exactly `name`, or nullptr.
const CommandRow* find_command(std::string_view name);

// Decodes the row's parameters from the argument object; keys no parameter
// names are ignored. The error text names the argument and the command.
Result<Args> decode_args(const CommandRow& row, const nlohmann::json& args);

}  // namespace skiv::desktop
