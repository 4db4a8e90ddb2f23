#pragma once
// The terminal commands of the command bridge: connect_terminal,
// disconnect_terminal, terminal_input and terminal_resize.

#include <memory>

#include "commands/table.hpp"

namespace skiv::desktop::commands {

Reply connect_terminal(std::shared_ptr<Holders> holders, Args args);
Reply disconnect_terminal(std::shared_ptr<Holders> holders, Args args);
// Queues the input before it returns, so inputs for one pane keep the order
// of the calls; the reply follows once tmux has it.
Reply terminal_input(std::shared_ptr<Holders> holders, Args args);
Reply terminal_resize(std::shared_ptr<Holders> holders, Args args);

}  // namespace skiv::desktop::commands
