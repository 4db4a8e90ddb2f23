/*
 * Keeps a "skiv" server entry, which starts this program with --mcp, in the .mcp.json of a
 * workspace root. ensure_mcp_json reads the file if there is one, lets merged_mcp_json work out
 * the new text without touching the disk, and then replaces the file. Text that cannot be read or
 * parsed stops the work before the write, and failures are logged, not returned to the caller.
 */
#include "lib/mcp_registration.hpp"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/constants.hpp"
#include "util/file_io.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::desktop {

std::string current_executable_text() {
    std::error_code ec;
    // Linux keeps this link to the running binary. The error_code form does not throw; on failure
    // the bare name is used, which whoever starts the server must find on its search path.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "skiv-app";
    return text::lossy_utf8(exe.native());
}

// No current text means no file yet and starts from an empty object, whereas text that does not
// parse gives nullopt, so a user's broken file is not overwritten.
std::optional<std::string> merged_mcp_json(const std::optional<std::string_view>& current, std::string_view command) {
    nlohmann::json value = nlohmann::json::object();
    if (current) {
        auto parsed = json::parse_value(*current);
        if (!parsed.ok()) return std::nullopt;
        value = std::move(parsed).value();
    }
    if (value.is_object()) {
        // Other servers and other top-level keys are kept. A "mcpServers" that is not an object,
        // or a top level such as [1], gets no entry and is only written back reformatted.
        if (!value.contains("mcpServers")) value["mcpServers"] = nlohmann::json::object();
        nlohmann::json& servers = value["mcpServers"];
        if (servers.is_object()) {
            // Replaces an existing "skiv" entry whole, so a changed executable path is corrected
            // and extra keys in that entry are dropped.
            servers["skiv"] = nlohmann::json{{"args", nlohmann::json::array({"--mcp"})}, {"command", command}};
        }
    }
    // nlohmann keeps object keys sorted by bytes, which is the written order.
    try {
        return value.dump(2);
    } catch (const std::exception&) {
        return std::nullopt;  // text that cannot be written back as UTF-8
    }
}

void ensure_mcp_json(const std::filesystem::path& root) {
    std::filesystem::path file = root / ".mcp.json";
    std::optional<std::string> current;
    if (file_io::exists(file)) {
        auto text = file_io::read_utf8(file);
        if (!text.ok()) {
            log::warn(kLogMcp, "leaving .mcp.json untouched: cannot read it as UTF-8",
                      {{"path", text::lossy_utf8(file.native())}, {"error", text.error().text()}});
            return;
        }
        current = std::move(text).value();
    }
    auto merged = merged_mcp_json(current, current_executable_text());
    if (!merged) {
        log::warn(kLogMcp, "leaving .mcp.json untouched: not valid JSON", {{"path", text::lossy_utf8(file.native())}});
        return;
    }
    auto written = file_io::replace_atomically(file, *merged);
    if (!written.ok())
        log::warn(kLogMcp, "cannot write .mcp.json",
                  {{"path", text::lossy_utf8(file.native())}, {"error", written.error().text()}});
}

}  // namespace skiv::desktop
