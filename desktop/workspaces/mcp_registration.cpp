// The tool server's entry in a workspace's .mcp.json.
#include "workspaces/mcp_registration.hpp"

#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/constants.hpp"
#include "util/file_io.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace skiv::desktop {

std::string current_executable_text() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "skiv-app";
    return text::lossy_utf8(exe.native());
}

std::optional<std::string> merged_mcp_json(const std::optional<std::string_view>& current, std::string_view command) {
    nlohmann::json value = nlohmann::json::object();
    if (current) {
        auto parsed = json::parse_value(*current);
        if (!parsed.ok()) return std::nullopt;
        value = std::move(parsed).value();
    }
    if (value.is_object()) {
        if (!value.contains("mcpServers")) value["mcpServers"] = nlohmann::json::object();
        nlohmann::json& servers = value["mcpServers"];
        if (servers.is_object()) {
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
    const std::filesystem::path file = root / ".mcp.json";
    const std::string shown = text::lossy_utf8(file.native());
    // A link is followed only while it stays inside the workspace: a cloned
    // repository can carry one to a file elsewhere in the user's home.
    auto target = file_io::write_target_inside(root, file);
    if (!target) {
        log::warn(kLogMcp, "leaving .mcp.json untouched: it leads outside the workspace",
                  {{"path", shown}, {"error", target.error().text()}});
        return;
    }
    // Neither the read nor the write follows a link any more: one swapped in
    // since the check is replaced, never written through.
    auto current = file_io::read_regular_text(*target, shown, file_io::kMaxSmallFileBytes, file_io::Links::Refuse);
    if (!current.ok()) {
        log::warn(kLogMcp, "leaving .mcp.json untouched: cannot read it",
                  {{"path", shown}, {"error", current.error().text()}});
        return;
    }
    auto merged = merged_mcp_json(*current, current_executable_text());
    if (!merged) {
        log::warn(kLogMcp, "leaving .mcp.json untouched: not valid JSON", {{"path", shown}});
        return;
    }
    auto written = file_io::replace_atomically(*target, *merged, file_io::Links::Refuse);
    if (!written.ok())
        log::warn(kLogMcp, "cannot write .mcp.json", {{"path", shown}, {"error", written.error().text()}});
}

}  // namespace skiv::desktop
