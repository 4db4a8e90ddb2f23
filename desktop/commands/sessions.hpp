#pragma once
// create_session and kill_session: the engine's own operations (the same
// code the tool server runs), each ended by reloading and announcing the
// workspace's state.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/table.hpp"

namespace skiv::desktop {

// Takes the registry lock, loads the workspace's state through its entry
// (recording it as loaded) and sends workspace-state-changed. A workspace
// that is no longer open, or a state that cannot be loaded, sends nothing.
boost::asio::awaitable<void> reload_and_announce(std::shared_ptr<Holders> holders, std::string workspace_id);

// The root of an open workspace, copied under the registry lock; "Unknown
// workspace: <id>" when it is not open.
boost::asio::awaitable<Result<std::filesystem::path>> workspace_root(std::shared_ptr<Holders> holders, std::string id);

namespace commands {

Reply create_session(std::shared_ptr<Holders> holders, Args args);
Reply kill_session(std::shared_ptr<Holders> holders, Args args);

}  // namespace commands
}  // namespace skiv::desktop
