#pragma once
// The shared holders the command bodies and background tasks use, each a
// shared handle to an asynchronous lock around its record.

#include <memory>

#include "attention/monitor.hpp"
#include "common/app_handle.hpp"
#include "terminals/relay_manager.hpp"
#include "terminals/scratch_panes.hpp"
#include "util/async_lock.hpp"
#include "workspaces/registry.hpp"

namespace skiv::desktop {

struct Holders {
    SharedLocked<PtyBridgeManager> pty_bridges;
    SharedLocked<ScratchPaneRegistry> scratch_panes;
    SharedLocked<WorkspaceRegistry> workspaces;
    // The attention monitor's last reports, for a page that starts listening.
    std::shared_ptr<attention::Reports> attention;
    AppHandle app;
};

// Three empty holders, made in the order relays, scratch panes, workspaces;
// the application handle is the window layer's to fill in.
std::shared_ptr<Holders> make_holders(AppHandle app = {});

}  // namespace skiv::desktop
