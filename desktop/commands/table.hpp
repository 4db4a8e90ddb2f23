#pragma once
// The command bridge's table: rows of name, parameters and body (the shared
// table shape), arguments decoded strictly.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/global_config.hpp"
#include "config/workspace_config.hpp"
#include "error/result.hpp"
#include "util/command_table.hpp"

namespace skiv::desktop {

struct Holders;

// The JSON types a parameter decodes from; the two settings records in
// their JSON form for the interface.
enum class ArgKind { Text, Bool, U16, U32, U64, TextList, GlobalSettings, WorkspaceSettings };

// A parameter's key is in lower camel case, as the interface sends it; an
// optional one may be absent or null, which means none.
using Param = table::Param<ArgKind>;

// Checked against the row's parameters: the accessors cannot meet a missing
// or mistyped value for a parameter the row declares. The settings records
// are the desktop's own kinds of value.
class Args : public table::Args<std::string, bool, std::uint64_t, std::vector<std::string>, GlobalConfig,
                                WorkspaceConfig> {
public:
    const GlobalConfig& global_config(std::string_view key) const { return std::get<GlobalConfig>(at(key)); }
    const WorkspaceConfig& workspace_config(std::string_view key) const {
        return std::get<WorkspaceConfig>(at(key));
    }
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

using CommandRow = table::Row<ArgKind, Body>;

// The registered commands, one row each.
std::span<const CommandRow> command_rows();
// The row named exactly `name`, or nullptr.
const CommandRow* find_command(std::string_view name);

// Decodes the row's parameters from the argument object; keys no parameter
// names are ignored. The error text names the argument and the command.
Result<Args> decode_args(const CommandRow& row, const nlohmann::json& args);

}  // namespace skiv::desktop
