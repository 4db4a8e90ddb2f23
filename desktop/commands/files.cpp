// The file commands: search, read, and the open file tabs.
#include "commands/files.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "commands/files/open_files.hpp"
#include "commands/sessions.hpp"
#include "search/file_search.hpp"
#include "util/file_io.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop::commands {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

SkivError traversal() { return SkivError::other("Path traversal not allowed"); }

// A file tab's path is read later by the window and the tool server, so it
// must stay inside the workspace: not absolute, no ".." above the root, and
// not leading out through a link.
Result<void> check_tab_path(const fs::path& root, const std::string& relative) {
    const fs::path rel(relative);
    if (rel.has_root_path()) return traversal();
    const fs::path normal = rel.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return traversal();
    // The part that exists resolved, links included; the rest as written.
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(root / rel, ec);
    if (ec) return {};  // cannot be resolved: checked lexically above
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return {};  // the root is gone: the state's load fails next
    if (!skiv::commands::files::within(resolved, canonical_root)) return traversal();
    return {};
}

// The open-file list changed on the freshest state under the state file's
// lock (which every writer of this process and of others takes). The
// registry is only held to find the root: the wait for the file lock must
// keep no other command waiting.
template <class Change>
boost::asio::awaitable<Result<std::string>> change_open_files(std::shared_ptr<Holders> holders, std::string id,
                                                              std::string relative, Change change) {
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, id));
    SKIV_CO_TRY_VOID(check_tab_path(root, relative));
    auto apply = [&](WorkspaceState& state) -> Result<void> {
        std::erase_if(state.open_files, [&](const OpenFile& f) { return f.relative_path == relative; });
        change(state.open_files);
        return {};
    };
    const StateManager store(root);
    SKIV_CO_TRY_VOID(co_await store.update_async(apply));
    co_return std::string(kNull);
}

}  // namespace

Reply list_workspace_files(std::shared_ptr<Holders> holders, Args args) {
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, args.text("workspaceId")));
    auto found = files::search_files(root, args.opt_text("query"), args.texts("extensions"));
    Json list = Json::array();
    for (auto& f : found)
        list.push_back(Json{
            {"relative_path", std::move(f.relative_path)}, {"extension", std::move(f.extension)}, {"size", f.size}});
    co_return json_text(list);
}

Reply read_file_content(std::shared_ptr<Holders> holders, Args args) {
    const std::string& relative = args.text("relativePath");
    SKIV_CO_TRY(fs::path root, co_await workspace_root(holders, args.text("workspaceId")));

    // An absolute path replaces the root, as any join does; the containment
    // check below refuses it unless it leads back inside.
    std::error_code ec;
    const fs::path file = fs::canonical(root / relative, ec);
    if (ec) co_return SkivError::other("Cannot resolve path: " + ec.message());
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) co_return SkivError::other(ec.message());
    if (!skiv::commands::files::within(file, canonical_root)) co_return traversal();

    // The tool server's reader: regular files only (a FIFO would block for
    // ever), at most 10 MiB, valid UTF-8, opened below the root without
    // following links so a path swapped since the check cannot lead out.
    auto content = file_io::read_regular_text_below(canonical_root, file.lexically_relative(canonical_root), relative);
    if (!content.ok()) co_return SkivError::other("Failed to read file: " + content.error().message());
    if (!*content)
        co_return SkivError::other("Failed to read file: " +
                                   std::make_error_code(std::errc::no_such_file_or_directory).message());
    co_return json_text(Json{{"content", std::move(**content)},
                             {"extension", skiv::commands::files::extension_of(file)},
                             {"relative_path", relative}});
}

Reply open_file_tab(std::shared_ptr<Holders> holders, Args args) {
    OpenFile opened{args.text("relativePath"), args.text("extension")};
    auto put_first = [opened](std::vector<OpenFile>& list) { list.insert(list.begin(), opened); };
    co_return co_await change_open_files(std::move(holders), args.text("workspaceId"), opened.relative_path, put_first);
}

Reply close_file_tab(std::shared_ptr<Holders> holders, Args args) {
    auto nothing_more = [](std::vector<OpenFile>&) {};
    co_return co_await change_open_files(std::move(holders), args.text("workspaceId"), args.text("relativePath"),
                                         nothing_more);
}

}  // namespace skiv::desktop::commands
