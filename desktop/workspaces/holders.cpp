// The shared holders of the command bodies and background tasks.
#include "workspaces/holders.hpp"

namespace skiv::desktop {

std::shared_ptr<Holders> make_holders(AppHandle app) {
    auto holders = std::make_shared<Holders>();
    holders->pty_bridges = std::make_shared<AsyncLocked<PtyBridgeManager>>();
    holders->scratch_panes = std::make_shared<AsyncLocked<ScratchPaneRegistry>>();
    holders->workspaces = std::make_shared<AsyncLocked<WorkspaceRegistry>>();
    holders->attention = std::make_shared<attention::Reports>();
    holders->app = std::move(app);
    return holders;
}

}  // namespace skiv::desktop
