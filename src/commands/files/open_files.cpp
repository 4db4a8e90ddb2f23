/*
 * Keeps the workspace's list of open files, latest opened first, and decides which paths may enter
 * it. open_file checks the path on disk before it touches the stored state, while close_file only
 * edits the list, so an entry whose file is gone can still be closed. Both change the list in a
 * callback that works on the state update_async hands it.
 */
#include "commands/files/open_files.hpp"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "infra/state/state_manager.hpp"
#include "util/text.hpp"

namespace skiv::commands::files {

namespace fs = std::filesystem;

namespace {

// A path holding a NUL byte would be cut short by every system call.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

// Compares spelling, not the file meant: "a.txt" and "./a.txt" are two entries.
void drop_entries(std::vector<OpenFile>& files, const std::string& relative) {
    std::erase_if(files, [&](const OpenFile& f) { return f.relative_path == relative; });
}

}  // namespace

std::string extension_of(const fs::path& path) {
    // The last component that names something: "." and empty components
    // (a trailing separator) do not count; ".." and the root name nothing.
    std::string last;
    for (const fs::path& c : path) {
        if (c.empty() || c == ".") continue;
        last = c.native();
    }
    if (last.empty() || last == ".." || last == "/") return "";
    const auto dot = last.rfind('.');
    // "a.tar.gz" gives "gz", ".bashrc" gives "", and "name." passes this test but gives "" from
    // the empty rest.
    if (dot == std::string::npos || dot == 0) return "";
    return text::lossy_utf8(std::string_view(last).substr(dot + 1));
}

std::optional<fs::path> canonical_joined(const fs::path& root, const std::string& relative) {
    // An absolute `relative` replaces the root in this join, so a result says nothing about
    // containment; within() decides that.
    fs::path joined = root / relative;
    if (has_nul(joined)) return std::nullopt;
    std::error_code ec;
    fs::path canon = fs::canonical(joined, ec);
    if (ec) return std::nullopt;
    return canon;
}

// Going by components keeps "/work/app2" out of "/work/app", which a text prefix would let in.
bool within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return false;
    return true;
}

boost::asio::awaitable<Result<OpenFile>> open_file(fs::path root, std::string relative) {
    const fs::path joined = root / relative;
    struct stat st;
    auto canon = canonical_joined(root, relative);
    if (!canon || ::stat(joined.c_str(), &st) != 0)
        co_return SkivError::other("File not found: \"" + relative + "\"").refused(SkivError::Refusal::NotFound);
    std::error_code ec;
    // The file's links are resolved, so the root's must be too: a root reached through a link
    // would otherwise contain none of its files.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) co_return SkivError::io(ec);
    if (!within(*canon, canonical_root))
        co_return SkivError::other("Path traversal not allowed").refused(SkivError::Refusal::InvalidInput);

    OpenFile entry{relative, extension_of(joined)};
    const StateManager store(root);
    auto put_first = [&](WorkspaceState& state) -> Result<void> {
        // Dropping before inserting makes reopening a move: opening b in [a, b] gives [b, a].
        drop_entries(state.open_files, entry.relative_path);
        state.open_files.insert(state.open_files.begin(), entry);
        return {};
    };
    SKIV_CO_TRY_VOID(co_await store.update_async(put_first));
    co_return entry;
}

boost::asio::awaitable<Result<bool>> close_file(fs::path root, std::string relative) {
    const StateManager store(root);
    auto drop = [&](WorkspaceState& state) -> Result<bool> {
        const std::size_t before = state.open_files.size();
        drop_entries(state.open_files, relative);
        return state.open_files.size() < before;
    };
    co_return co_await store.update_async(drop);
}

}  // namespace skiv::commands::files
