// The command bridge's table, one row per command, and its dispatch.
#include "commands/bridge.hpp"

#include <exception>

#include "commands/agents.hpp"
#include "commands/directories.hpp"
#include "commands/files.hpp"
#include "commands/sessions.hpp"
#include "commands/settings.hpp"
#include "commands/state.hpp"
#include "commands/table.hpp"
#include "commands/tabs.hpp"
#include "common/constants.hpp"
#include "config/config_json.hpp"
#include "terminals/pane_commands.hpp"
#include "terminals/relay_commands.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop {
namespace {

// A text naming a file or directory: refused when it holds a NUL byte.
constexpr Param path_arg(std::string_view key) { return {key, ArgKind::Text, false, {}, true}; }

// The parameter lists that rows of kCommands refer to. A third member of true marks an argument
// that may be left out or sent as null; without it a missing key refuses the call. A list may
// serve several rows, as this one does for tab, state and scratch terminal commands, so a change
// here changes each of them.
constexpr Param kWorkspaceId[] = {{"workspaceId", ArgKind::Text}};
constexpr Param kPath[] = {path_arg("path")};
constexpr Param kOrderedIds[] = {{"orderedIds", ArgKind::TextList}};
constexpr Param kTitle[] = {{"title", ArgKind::Text}};
constexpr Param kGlobalConfig[] = {{"config", ArgKind::GlobalSettings}};
// Settings get kinds of their own, so the whole object is read into a typed value before the save
// body runs and one that cannot be read never gets there.
constexpr Param kWorkspaceConfig[] = {{"workspaceId", ArgKind::Text}, {"config", ArgKind::WorkspaceSettings}};
constexpr Param kListFiles[] = {
    {"workspaceId", ArgKind::Text}, {"query", ArgKind::Text, true}, {"extensions", ArgKind::TextList}};
// Shared by read_file_content and close_file_tab. A key added for one would be demanded of the
// other as well.
constexpr Param kReadFile[] = {{"workspaceId", ArgKind::Text}, path_arg("relativePath")};
constexpr Param kOpenFileTab[] = {
    {"workspaceId", ArgKind::Text}, path_arg("relativePath"), {"extension", ArgKind::Text}};
constexpr Param kCreateSession[] = {{"workspaceId", ArgKind::Text},
                                    {"name", ArgKind::Text},
                                    {"branch", ArgKind::Text, true},
                                    {"template", ArgKind::Text, true},
                                    {"systemPrompt", ArgKind::Text, true}};
// Both flags are required: a call without `force` or `deleteBranch` is refused, not run with false
// in its place.
constexpr Param kKillSession[] = {{"workspaceId", ArgKind::Text},
                                  {"name", ArgKind::Text},
                                  {"force", ArgKind::Bool},
                                  {"deleteBranch", ArgKind::Bool}};
// Only `interactive` is required besides the workspace and the prompt; the body has to cope with
// the absence of the other three.
constexpr Param kSpawnAgent[] = {{"workspaceId", ArgKind::Text},    {"prompt", ArgKind::Text},
                                 {"sessionName", ArgKind::Text, true}, {"template", ArgKind::Text, true},
                                 {"name", ArgKind::Text, true},        {"interactive", ArgKind::Bool}};
constexpr Param kAgent[] = {{"workspaceId", ArgKind::Text}, {"agentId", ArgKind::Text}};
constexpr Param kOpenShell[] = {
    {"workspaceId", ArgKind::Text}, {"sessionName", ArgKind::Text}, {"name", ArgKind::Text, true}};
constexpr Param kResumeAgent[] = {
    {"workspaceId", ArgKind::Text}, {"agentId", ArgKind::Text}, {"prompt", ArgKind::Text, true}};
// The terminal commands.
constexpr Param kConnect[] = {{"paneId", ArgKind::Text},
                              {"cols", ArgKind::U16},
                              {"rows", ArgKind::U16},
                              {"skipResize", ArgKind::Bool, true},
                              {"scrollback", ArgKind::U32, true},
                              {"paceMs", ArgKind::U32, true}};
constexpr Param kDisconnect[] = {{"paneId", ArgKind::Text}, {"connectionId", ArgKind::U64, true}};
// `data` is plain Text and not a path_arg, whose refusal of NUL bytes would keep a NUL from being
// sent as terminal input, as Ctrl-Space commonly does.
constexpr Param kInput[] = {{"paneId", ArgKind::Text}, {"data", ArgKind::Text}};
constexpr Param kResize[] = {{"paneId", ArgKind::Text}, {"cols", ArgKind::U16}, {"rows", ArgKind::U16}};
constexpr Param kSourcePane[] = {{"sourcePaneId", ArgKind::Text}};
constexpr Param kPaneId[] = {{"paneId", ArgKind::Text}};
constexpr Param kScratch[] = {{"workspaceId", ArgKind::Text}, path_arg("workingDir")};
constexpr Param kPaneIds[] = {{"paneIds", ArgKind::TextList}};
constexpr Param kSessionPane[] = {{"workspaceId", ArgKind::Text}, {"sessionName", ArgKind::Text}};

// One row per command: exact name, parameters, body. A command without a
// row here is answered as unknown.
constexpr CommandRow kCommands[] = {
    {"list_workspace_tabs", {}, &commands::list_workspace_tabs},
    {"open_workspace_tab", kPath, &commands::open_workspace_tab},
    {"close_workspace_tab", kWorkspaceId, &commands::close_workspace_tab},
    {"reorder_workspace_tabs", kOrderedIds, &commands::reorder_workspace_tabs},
    {"set_active_workspace", kWorkspaceId, &commands::set_active_workspace},
    {"set_window_title", kTitle, &commands::set_window_title},
    {"get_workspace_state", kWorkspaceId, &commands::get_workspace_state},
    {"refresh_state", kWorkspaceId, &commands::refresh_state},
    {"get_attention", {}, &commands::get_attention},
    {"get_global_config", {}, &commands::get_global_config},
    {"save_global_config", kGlobalConfig, &commands::save_global_config},
    {"get_workspace_config", kWorkspaceId, &commands::get_workspace_config},
    {"save_workspace_config", kWorkspaceConfig, &commands::save_workspace_config},
    {"list_templates", kWorkspaceId, &commands::list_templates},
    {"scan_workspace_directories", {}, &commands::scan_workspace_directories},
    {"browse_directory", kPath, &commands::browse_directory},
    {"get_home_dir", {}, &commands::get_home_dir},
    {"create_directory", kPath, &commands::create_directory},
    {"list_workspace_files", kListFiles, &commands::list_workspace_files},
    {"read_file_content", kReadFile, &commands::read_file_content},
    {"open_file_tab", kOpenFileTab, &commands::open_file_tab},
    {"close_file_tab", kReadFile, &commands::close_file_tab},
    {"create_session", kCreateSession, &commands::create_session},
    {"kill_session", kKillSession, &commands::kill_session},
    {"spawn_agent", kSpawnAgent, &commands::spawn_agent},
    {"kill_agent", kAgent, &commands::kill_agent},
    {"open_shell", kOpenShell, &commands::open_shell},
    {"resume_agent", kResumeAgent, &commands::resume_agent},
    {"connect_terminal", kConnect, &commands::connect_terminal},
    {"disconnect_terminal", kDisconnect, &commands::disconnect_terminal},
    {"terminal_input", kInput, &commands::terminal_input},
    {"terminal_resize", kResize, &commands::terminal_resize},
    {"create_terminal_split", kSourcePane, &commands::create_terminal_split},
    {"close_terminal_split", kPaneId, &commands::close_terminal_split},
    {"create_scratch_terminal", kScratch, &commands::create_scratch_terminal},
    {"promote_scratch_terminal", kWorkspaceId, &commands::promote_scratch_terminal},
    {"destroy_scratch_terminal", kWorkspaceId, &commands::destroy_scratch_terminal},
    {"verify_panes", kPaneIds, &commands::verify_panes},
    {"get_session_pane", kSessionPane, &commands::get_session_pane},
    {"get_default_pane", {}, &commands::get_default_pane},
};

// The words that follow "expected" in a refusal. The switch has no default, so a compiler that
// checks switches over enums can point out a kind added without its text.
std::string_view expected(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text: return "a string";
        case ArgKind::Bool: return "a boolean";
        case ArgKind::U16: return "u16";
        case ArgKind::U32: return "u32";
        case ArgKind::U64: return "u64";
        case ArgKind::TextList: return "a sequence";
        case ArgKind::GlobalSettings: return "struct GlobalConfig";
        case ArgKind::WorkspaceSettings: return "struct WorkspaceConfig";
    }
    return "a value";
}

// For a value of the wrong JSON type. A number of the right type but out of range gets "invalid
// value" in decode instead.
std::string invalid_type(const nlohmann::json& value, std::string_view what) {
    return "invalid type: " + json::unexpected(json::from_value(value)) + ", expected " + std::string(what);
}

// The highest number each integer kind admits, inclusive: 65535 for U16. U64 falls to the default,
// where decode's range test passes for whatever fits in 64 bits.
std::uint64_t max_of(ArgKind kind) {
    switch (kind) {
        case ArgKind::U16: return 0xFFFF;
        case ArgKind::U32: return 0xFFFFFFFF;
        default: return UINT64_MAX;
    }
}

// The value, or why it does not fit the kind.
std::variant<Args::Value, std::string> decode(const nlohmann::json& v, ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            // The wrap in Args::Value decides the outcome: a bare std::string would land in the
            // variant's other alternative and be taken for a refusal text.
            if (v.is_string()) return Args::Value(v.get<std::string>());
            return invalid_type(v, expected(kind));
        case ArgKind::Bool:
            if (v.is_boolean()) return Args::Value(v.get<bool>());
            return invalid_type(v, expected(kind));
        case ArgKind::U16:
        case ArgKind::U32:
        case ArgKind::U64: {
            // The JSON library stores a parsed non-negative integer as unsigned, while one built
            // from a signed C++ integer stays signed, so both forms are accepted. For a U16, 80
            // passes; 70000 exceeds 65535 and gives "invalid value: integer `70000`, expected
            // u16".
            if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
                auto n = v.get<std::uint64_t>();
                if (n <= max_of(kind)) return Args::Value(n);
                return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(expected(kind));
            }
            // Only negative integers get this far. They are read as signed so that the message
            // shows -1 and not a huge wrapped number.
            if (v.is_number_integer())
                return "invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                       std::string(expected(kind));
            // Strings, booleans, null and floating-point numbers end here. 80.0 is refused too,
            // since the library holds it as a float.
            return invalid_type(v, expected(kind));
        }
        case ArgKind::TextList: {
            // An empty array is a valid, empty list. One item that is not a string refuses the
            // whole list, and the message then describes that item, not the array.
            if (!v.is_array()) return invalid_type(v, expected(kind));
            std::vector<std::string> items;
            items.reserve(v.size());
            for (const auto& item : v) {
                if (!item.is_string()) return invalid_type(item, "a string");
                items.push_back(item.get<std::string>());
            }
            return Args::Value(std::move(items));
        }
        case ArgKind::GlobalSettings: {
            // The reader's own message becomes the refusal text, which decode_args puts behind the
            // command's and the key's names.
            auto config = read_global_config_json(json::from_value(v));
            if (!config.ok()) return config.error().message();
            return Args::Value(std::move(config).value());
        }
        case ArgKind::WorkspaceSettings: {
            auto config = read_workspace_config_json(json::from_value(v));
            if (!config.ok()) return config.error().message();
            return Args::Value(std::move(config).value());
        }
    }
    // Reached only if `kind` holds a value that none of the cases names.
    return std::string("unsupported argument type");
}

// Wraps a reason with its place, for example "invalid args `cols` for command `terminal_resize`:
// invalid value: integer `70000`, expected u16".
SkivError invalid_args(const CommandRow& row, const Param& p, const std::string& why) {
    return SkivError::other("invalid args `" + std::string(p.key) + "` for command `" + std::string(row.name) +
                            "`: " + why);
}

Answer failure(std::string text) { return Answer{false, std::string(kNull), std::move(text)}; }

}  // namespace

// Compact, on one line, with non-ASCII text left unescaped. The replace handler puts U+FFFD in
// place of invalid UTF-8; the library's default would throw, so a single odd file name could cost
// the whole answer.
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::span<const CommandRow> command_rows() { return kCommands; }

// Null when no row has that name. A found row lies in the static table, so the pointer stays good
// after the caller's `name` is gone.
const CommandRow* find_command(std::string_view name) { return table::find_row(command_rows(), name); }

// Supplies table::decode with two callbacks: `rule` judges one parameter and stores its value,
// `refuse` turns a plain text into the error type used here. The result is either a filled Args or
// the refusal, so a body never sees half-decoded arguments.
Result<Args> decode_args(const CommandRow& row, const nlohmann::json& args) {
    Args out;
    auto refuse = [](std::string_view why) { return SkivError::other(std::string(why)); };
    auto rule = [&](const Param& p, const nlohmann::json* v, Args& into) {
        std::optional<SkivError> refusal;
        // A null `v` means the key is absent. For an optional parameter JSON null counts the same:
        // `"branch": null` sets nothing in `into`. Null for a required parameter goes on to decode
        // and is judged there as a value.
        if (!v || (p.optional && v->is_null())) {
            if (!p.optional)
                refusal = invalid_args(row, p,
                                       "command " + std::string(row.name) + " missing required key " +
                                           std::string(p.key));
            return refusal;
        }
        auto decoded = decode(*v, p.kind);
        // decode's string alternative is the reason for refusing; otherwise the value moves into
        // the arguments under the parameter's key.
        if (auto* why = std::get_if<std::string>(&decoded)) refusal = invalid_args(row, p, *why);
        else into.set(p.key, std::get<Args::Value>(std::move(decoded)));
        return refusal;
    };
    auto refused = table::decode(row, args, out, rule, refuse);
    if (refused) return std::move(*refused);
    return out;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

namespace {

// Lets call_command, which is no coroutine, hand back an early refusal in the same awaitable form
// as a real run. The answer is taken by value so that the coroutine's frame owns it until it is
// awaited.
boost::asio::awaitable<Answer> answered(Answer answer) { co_return answer; }

// Turns the body's Result into an Answer. `reply` and `name` are by value because the frame has to
// hold them across the wait, after call_command has returned.
boost::asio::awaitable<Answer> finish(Reply reply, std::string name) {
    // Declared outside the try so that it is still there after it; the text is a placeholder that
    // the body's result replaces.
    Result<std::string> result = SkivError::other("no answer");
    try {
        result = co_await std::move(reply);
    } catch (const std::exception& e) {
        // Bodies answer failures as values; this only keeps a fault from
        // reaching the window layer's runtime.
        log::error(kLogCommands, "command body threw", {{"command", name}, {"error", e.what()}});
        co_return failure("internal error in " + name + ": " + e.what());
    }
    if (!result.ok()) co_return failure(result.error().text());
    co_return Answer{true, std::move(result).value(), {}};
}

}  // namespace

// Not a coroutine: the body is entered during this call, so a body that does
// its first step before it suspends (terminal input joining its pane's
// queue) does it in the order the calls came in.
boost::asio::awaitable<Answer> call_command(std::shared_ptr<Holders> holders, std::string name, nlohmann::json args) {
    // The checks run in order: name, holders, arguments. Each failure returns before the body is
    // touched, so a body can count on holders that are not null and on arguments decoded by its
    // own row.
    const CommandRow* row = find_command(name);
    if (!row) return answered(failure("command " + name + " not found"));
    if (!holders) return answered(failure("command " + name + ": the application's state is not there"));
    auto decoded = decode_args(*row, args);
    if (!decoded.ok()) return answered(failure(decoded.error().text()));
    Reply reply = row->body(std::move(holders), std::move(decoded).value());
    // `name` can be moved away here because `row` points into the static table and not into the
    // string it was looked up with.
    return finish(std::move(reply), std::move(name));
}

}  // namespace skiv::desktop
