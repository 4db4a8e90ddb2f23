/*
 * Builds and checks the strings that are passed to tmux as targets. Session names are rewritten
 * into the form tmux keeps before they go into an exact-match target, so a name compared with
 * tmux's output must pass through the same function. Window and pane ids are not rewritten, only
 * accepted or refused.
 */
#include "infra/tmux/target.hpp"

#include <system_error>

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/workspace_id.hpp"

namespace skiv::tmux {
namespace {

// Length of the UTF-8 sequence a lead byte announces, 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char b) {
    // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 would pass U+10FFFF, so
    // they yield 0, as do continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool id_with_prefix(std::string_view id, char prefix) {
    // Needs at least one digit after the prefix: "@" alone is refused, "@0" is accepted.
    if (id.size() < 2 || id[0] != prefix) return false;
    for (char c : id.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string sanitize_session_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        auto b = static_cast<unsigned char>(name[i]);
        if (b < 0x80) {
            bool replaced = b == '.' || b == ':' || b == '\\' || b < 0x20 || b == 0x7F;
            out.push_back(replaced ? '_' : static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = sequence_length(b);
        // The length test comes before substr and the validity check, so a sequence cut off by the
        // end of the name is invalid and never read past.
        bool valid = len != 0 && i + len <= name.size() && text::is_valid_utf8(name.substr(i, len));
        // C1 controls (U+0080..U+009F) are escaped by tmux too.
        bool c1 = valid && b == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
        if (!valid || c1) {
            out.push_back('_');
            // A bad byte is replaced alone and scanning resumes at the next one, so E2 82 at the
            // end gives two underscores. A C1 control is skipped whole and gives one.
            i += valid ? len : 1;
            continue;
        }
        out.append(name.substr(i, len));
        i += len;
    }
    return out;
}

std::string workspace_session_name(std::string_view workspace_name, const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(root, ec);
    // A root that cannot be resolved is hashed as it was given, so this does not fail.
    const std::string id = workspace_id((ec ? root : canonical).native());
    return sanitize_session_name("skiv-" + std::string(workspace_name) + "-" + id.substr(0, 8));
}

Result<std::string> session_target(std::string_view session_name) {
    std::string name = sanitize_session_name(session_name);
    // Replacement never shortens a name to nothing, so this is reached only for an empty input.
    if (name.empty()) return SkivError::tmux("empty tmux session name");
    return "=" + name + ":";
}

bool is_window_id(std::string_view id) { return id_with_prefix(id, '@'); }
bool is_pane_id(std::string_view id) { return id_with_prefix(id, '%'); }

Result<std::string> window_target(std::string_view window_id) {
    if (!is_window_id(window_id)) return SkivError::tmux("not a tmux window id: " + log::quoted(window_id));
    return std::string(window_id);
}

Result<std::string> pane_target(std::string_view pane_id) {
    if (!is_pane_id(pane_id)) return SkivError::tmux("not a tmux pane id: " + log::quoted(pane_id));
    return std::string(pane_id);
}

}  // namespace skiv::tmux
