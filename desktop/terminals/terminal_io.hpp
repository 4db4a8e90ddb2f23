#pragma once
// The relay's way to tmux and to standard error, and the other direction of
// a terminal: keystrokes and sizes. Every tmux command here goes through the
// control client of infra/tmux/control.hpp, once, without retries.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/result.hpp"
#include "infra/process/process.hpp"

namespace skiv::pty_bridge {

// One diagnostic line straight to standard error ("[pty-bridge] ..." and a
// line feed), written whole.
void diagnostic(std::string_view line);

// Pane ids from the page are tmux targets: only "%" and digits pass.
Result<void> check_pane_id(std::string_view pane_id);

// One tmux command through the control client.
boost::asio::awaitable<Result<proc::Output>> tmux_once(std::vector<std::string> args);

// Types `data` into the pane byte for byte, in pieces that tmux runs one after
// another (a few submitted ahead of their answers, so other commands still get
// their turn between them): keystrokes as hexadecimal key values, a paste as
// literal text (quoted, after "--"), so nothing is read as a key name, a flag
// or a command separator.
// "send-keys failed: " and tmux's message when tmux refuses (a missing pane).
boost::asio::awaitable<Result<void>> send_input(std::string pane_id, std::string data);

// Input for one pane reaches tmux in the order of these calls, whatever
// thread makes them and however long each takes: the call queues `data` at
// once and the result is awaited afterwards.
struct QueuedInput;
std::shared_ptr<QueuedInput> queue_input(std::string pane_id, std::string data);
boost::asio::awaitable<Result<void>> input_sent(std::shared_ptr<QueuedInput> input);

// Sizes the pane's window and the pane to cols x rows, when the pane is alone
// in its window: false, and nothing resized, when it shares it (each pane
// keeps its size; a view of it takes the pane's size instead). Fails only
// when tmux cannot be started for the first or the last step; a refused
// resize is a "[pty-bridge] resize-pane warning: " line.
boost::asio::awaitable<Result<bool>> resize_pane(std::string pane_id, std::uint16_t cols, std::uint16_t rows);

// Asks tmux every 10 ms whether the pane is cols x rows; false (and a line
// on standard error) once more than `limit` has passed.
boost::asio::awaitable<bool> wait_for_pane_dimensions(std::string pane_id, std::uint16_t cols, std::uint16_t rows,
                                                      std::chrono::milliseconds limit);

}  // namespace skiv::pty_bridge
