// The directory commands behind the directory picker.
#include "commands/directories.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "util/text.hpp"
#include "util/user_dirs.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Links followed throughout: a link to a directory is a directory.
bool is_dir(const fs::path& p) {
    // A stat that fails counts as "not a directory", so a dangling link or a path that may not be
    // examined is passed over without an error.
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for anything that exists, whatever its type. That suits `.git`, which may be a file, and
// create_directory, where a plain file in the way counts as existing too.
bool metadata_readable(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// A directory with both markers ranks as a workspace, since `.skiv` is tested first.
int group_rank(const DirectoryEntry& e) { return e.has_skiv ? 2 : e.has_git ? 1 : 0; }

SkivError no_home() { return SkivError::other("Cannot determine home directory"); }

}  // namespace

std::error_code list_subdirectories(const fs::path& dir, std::vector<DirectoryEntry>& out,
                                    std::set<std::string>* seen) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return ec;
    // The increment that takes an error code does not throw; a failure ends the loop and the
    // entries gathered so far stay in `out`.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& listed = it->path();
        if (!is_dir(listed)) continue;
        fs::path file_name = listed.filename();
        if (file_name.empty()) continue;
        std::string name = text::lossy_utf8(file_name.native());
        // Judged by the listed name, so a visible link to a hidden directory is still shown.
        if (name.starts_with('.')) continue;

        // Resolving links gives one key per real directory. If that fails, the listed path stands
        // in, so the entry is kept.
        std::error_code canon_ec;
        fs::path key = fs::canonical(listed, canon_ec);
        if (canon_ec) key = listed;
        // With ~/code a link to ~/projects, ~/code/app resolves to ~/projects/app, which is
        // already in the set, and is skipped. The set holds the raw bytes, not the repaired text,
        // so two names that differ only in invalid bytes remain two directories.
        if (seen && !seen->insert(key.native()).second) continue;

        DirectoryEntry entry;
        entry.path = text::lossy_utf8(key.native());
        entry.name = std::move(name);
        entry.has_skiv = is_dir(key / ".skiv");
        entry.has_git = metadata_readable(key / ".git");
        out.push_back(std::move(entry));
    }
    return {};
}

// Capitals come before small letters within a group: "Zed" before "app", as Z is 0x5A and a is
// 0x61. Entries of equal group and name keep the order in which they were listed.
void sort_entries(std::vector<DirectoryEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        int ra = group_rank(a), rb = group_rank(b);
        if (ra != rb) return ra > rb;
        return a.name < b.name;  // char_traits<char> compares as unsigned bytes
    });
}

std::string entries_json(const std::vector<DirectoryEntry>& entries) {
    Json list = Json::array();
    for (const DirectoryEntry& e : entries) {
        Json item = Json::object();
        item["path"] = e.path;
        item["name"] = e.name;
        item["has_skiv"] = e.has_skiv;
        item["has_git"] = e.has_git;
        list.push_back(std::move(item));
    }
    return json_text(list);
}

namespace commands {

// One `seen` set runs through all the roots, so a directory reachable from several is listed under
// the first name found, with the home directory searched first. Sorting waits until the end
// because the groups span the roots.
Reply scan_workspace_directories(std::shared_ptr<Holders>, Args) {
    auto home = user::home_dir();
    if (!home) co_return no_home();
    std::vector<fs::path> roots{*home};
    for (const char* sub : {"projects", "code", "repos", "src", "dev", "work", "Developer"})
        roots.push_back(*home / sub);

    std::vector<DirectoryEntry> entries;
    std::set<std::string> seen;
    for (const fs::path& root : roots) {
        if (!is_dir(root)) continue;
        (void)list_subdirectories(root, entries, &seen);  // a root that cannot be opened is skipped
    }
    sort_entries(entries);
    co_return entries_json(entries);
}

// No `seen` set is passed, so two links to the same directory both appear. Passing the directory
// test does not mean the listing can be opened; that failure has its own text.
Reply browse_directory(std::shared_ptr<Holders>, Args args) {
    const std::string& path = args.text("path");
    if (!is_dir(path)) co_return SkivError::other("Not a directory: " + path);
    std::vector<DirectoryEntry> entries;
    if (std::error_code ec = list_subdirectories(path, entries))
        co_return SkivError::other("Cannot read directory: " + SkivError::describe(ec));
    sort_entries(entries);
    co_return entries_json(entries);
}

// The path goes out as a quoted JSON string, with invalid UTF-8 replaced first.
Reply get_home_dir(std::shared_ptr<Holders>, Args) {
    auto home = user::home_dir();
    if (!home) co_return no_home();
    co_return json_text(Json(text::lossy_utf8(home->native())));
}

Reply create_directory(std::shared_ptr<Holders>, Args args) {
    const std::string& path = args.text("path");
    // A relative path would land wherever the program happened to start.
    if (!fs::path(path).is_absolute())
        co_return SkivError::other("Failed to create directory: path is not absolute: " + path);
    // Tested beforehand because create_directories reports no error for a directory that is
    // already there, and the call would pass for a creation.
    if (metadata_readable(path)) co_return SkivError::other("Already exists: " + path);
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) co_return SkivError::other("Failed to create directory: " + SkivError::describe(ec));
    co_return std::string(kNull);
}

}  // namespace commands
}  // namespace skiv::desktop
