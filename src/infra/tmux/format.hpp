#pragma once
// Texts that tmux reads as formats.
//
// tmux expands formats in some arguments besides -F: session names (-s),
// window names (-n) and start directories (-c) of new-session, new-window
// and split-window. There "#{...}" is replaced and "#(cmd)" runs a shell
// command, so a name or path from outside must never reach them as it is.
// Targets (-t) are not expanded and take the plain text.

#include <string>
#include <string_view>

namespace skiv::tmux {

// tmux's command line reads an argument that ends in ';' as a command
// separator and turns a final "\;" into ';'. The text with a '\' before a
// final ';', so tmux hands it on exactly as given.
std::string literal_argument(std::string_view text);

// The text with every '#' doubled (tmux expands "##" to one '#') and then
// made a literal argument: the argument comes out as exactly `text`.
std::string escape_format(std::string_view text);

}  // namespace skiv::tmux
