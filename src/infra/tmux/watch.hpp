#pragma once
// Change notices for tmux panes, from control-mode clients that receive
// pane output.
//
// tmux tells a control client attached without `no-output` of every output
// of the panes in its session (`%output %ID ...`), and only of those. One
// watching client runs per watched tmux session (`tmux -C attach-session -f
// ignore-size -t $ID`, never sent a command), apart from the command client
// of control.hpp; it lives while someone watches a pane of that session.
// Its notifications of layout changes and of windows closing are passed on
// to every watch of the session: they can change a pane without any output. When the client ends (`%exit`, end of its output, or it
// could not attach), every watch of it is told it is lost; the watcher then
// watches again with a new client.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace skiv::tmux::watch {

enum class Notice {
    Output,   // the pane wrote output
    Changed,  // something in its session changed (layout, windows)
    Lost,     // the watching client ended: no more notices from this watch
};

// Stops the notices when it goes; the notice function is never called once
// its destructor has returned.
class Watch {
public:
    virtual ~Watch() = default;
};

// Watches `pane_id` (a "%N" id) through a client attached to `session_id`
// (a "$N" id) of the tmux server the environment names now. `notify` is
// called on the watcher's own thread; it must be quick (post work elsewhere).
std::unique_ptr<Watch> watch(std::string session_id, std::string pane_id, std::function<void(Notice)> notify);

// For tests and benchmarks.
struct Stats {
    long clients_started = 0;
    long clients_live = 0;
};
Stats stats();

// Lets every watching client go and waits (up to `limit`) until each has
// ended; the watches are told they are lost. For whoever is about to kill a
// tmux server. Not from the watcher's own thread.
void close_clients(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace skiv::tmux::watch
