// The settings and template commands.
#include "commands/settings.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_json.hpp"
#include "config/load_config.hpp"
#include "config/save_config.hpp"
#include "domain/template.hpp"
#include "workspaces/holders.hpp"

namespace skiv::desktop::commands {
namespace {

using Json = nlohmann::ordered_json;

// The workspace's root, copied under the registry's lock; the settings files
// are read and written without it.
boost::asio::awaitable<Result<std::filesystem::path>> workspace_root(Holders& holders, std::string id) {
    auto registry = co_await holders.workspaces->lock();
    SKIV_CO_TRY(WorkspaceEntry * entry, get_entry_inner(*registry, id));
    co_return entry->root;
}

}  // namespace

Reply get_global_config(std::shared_ptr<Holders>, Args) {
    // Called without a root, so no workspace is involved and no registry lock is taken; only the
    // global part of the result is used.
    SKIV_CO_TRY(MergedConfig merged, load_config());
    co_return global_config_to_json(merged.global);
}

Reply save_global_config(std::shared_ptr<Holders>, Args args) {
    // The skiv:: prefix is needed: inside this namespace the plain name finds the command itself,
    // not the function that writes the file.
    SKIV_CO_TRY_VOID(skiv::save_global_config(args.global_config("config")));
    co_return std::string(kNull);
}

Reply get_workspace_config(std::shared_ptr<Holders> holders, Args args) {
    SKIV_CO_TRY(std::filesystem::path root, co_await workspace_root(*holders, args.text("workspaceId")));
    SKIV_CO_TRY(MergedConfig merged, load_config(root));
    // Returns the workspace's own part, not values merged with the global ones, so the interface
    // edits and saves back only what belongs to this workspace.
    co_return workspace_config_to_json(merged.workspace);
}

Reply save_workspace_config(std::shared_ptr<Holders> holders, Args args) {
    SKIV_CO_TRY(std::filesystem::path root, co_await workspace_root(*holders, args.text("workspaceId")));
    SKIV_CO_TRY_VOID(skiv::save_workspace_config(root, args.workspace_config("config")));
    co_return std::string(kNull);
}

Reply list_templates(std::shared_ptr<Holders> holders, Args args) {
    SKIV_CO_TRY(std::filesystem::path root, co_await workspace_root(*holders, args.text("workspaceId")));
    SKIV_CO_TRY(MergedConfig merged, load_config(root));
    // The directories come from the loaded settings together with the root, so a configuration
    // that fails to load ends the command before any template is read.
    std::vector<std::filesystem::path> dirs = merged.template_dirs(root);
    Json list = Json::array();
    // The array keeps the order load_all gives, which is the order the interface receives.
    for (const AgentTemplate& t : AgentTemplate::load_all(dirs)) {
        Json info = Json::object();
        info["name"] = t.name;
        info["description"] = t.description;
        // The flag goes out as one of two words: true gives "Interactive", false gives "Headless".
        info["mode"] = t.interactive ? "Interactive" : "Headless";
        list.push_back(std::move(info));
    }
    co_return json_text(list);
}

}  // namespace skiv::desktop::commands
