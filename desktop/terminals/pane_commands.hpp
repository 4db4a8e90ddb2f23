#pragma once
// Terminal commands that need no relay of their own: scratch terminals (a
// shell per workspace tab without state, in the tmux session "skiv-scratch"),
// extra split terminals (windows of "skiv-splits") and the pane queries.

#include <memory>

#include "commands/table.hpp"

namespace skiv::desktop::commands {

Reply create_scratch_terminal(std::shared_ptr<Holders> holders, Args args);
Reply promote_scratch_terminal(std::shared_ptr<Holders> holders, Args args);
Reply destroy_scratch_terminal(std::shared_ptr<Holders> holders, Args args);

Reply create_terminal_split(std::shared_ptr<Holders> holders, Args args);
Reply close_terminal_split(std::shared_ptr<Holders> holders, Args args);

Reply verify_panes(std::shared_ptr<Holders> holders, Args args);
Reply get_session_pane(std::shared_ptr<Holders> holders, Args args);
Reply get_default_pane(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
