// The desktop mode's entry, in the library that main.cpp opens only when the
// window is wanted: logging, the search path, the shared holders, the tabs of
// the last run, then the window with the command bridge and the set-up step.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "attention/monitor.hpp"
#include "commands/bridge.hpp"
#include "infra/tmux/control.hpp"
#include "startup/search_path.hpp"
#include "startup/startup.hpp"
#include "terminals/change_signal.hpp"
#include "util/log.hpp"
#include "util/stop_signal.hpp"
#include "window/app.hpp"
#include "workspaces/holders.hpp"
#include "workspaces/state_polling.hpp"
#include "workspaces/tabs_file.hpp"

namespace {

namespace asio = boost::asio;
using skiv::window::App;

// How long the relays may take to stop at the end, and the tmux control
// client's clients to end.
constexpr std::chrono::milliseconds kRelaysStopLimit{2000};
constexpr std::chrono::milliseconds kControlStopLimit{1000};

void install_logging() {
    const char* spec = std::getenv(std::string(skiv::log::kFilterVariable).c_str());
    skiv::log::install(skiv::log::stdout_line_sink(), skiv::log::Filter::from_variable(spec));
}

// Every call runs as its own task on the runtime; the answer goes back when it ends.
bool on_call(App& app, const std::shared_ptr<skiv::desktop::Holders>& holders, const std::string& name,
             const std::string& args_json, skiv::window::Reply reply) {
    if (!skiv::desktop::is_command(name)) return false;
    nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded()) {
        reply(false, "invalid arguments for command " + name + ": not JSON");
        return true;
    }
    asio::co_spawn(app.runtime(), skiv::desktop::call_command(holders, name, std::move(args)),
                   [reply = std::move(reply), name](std::exception_ptr failure, skiv::desktop::Answer answer) {
                       if (failure) reply(false, "command " + name + " failed");
                       else if (answer.ok) reply(true, std::move(answer.value));
                       else reply(false, std::move(answer.error));
                   });
    return true;
}

// Stops what runs in the background before the runtime ends, each step
// bounded, so a tmux that does not answer cannot hold the exit: the polling
// and the attention monitor end, every relay is disconnected (and takes its
// pipe off its pane), and the tmux control client shuts down, which fails
// the tmux commands still waiting and ends its clients and its thread.
void end_background_work(App& app, const std::shared_ptr<skiv::desktop::Holders>& holders,
                         const std::shared_ptr<skiv::StopSignal>& tasks) {
    tasks->set();
    auto relays_stopped = std::make_shared<std::promise<void>>();
    std::future<void> stopped = relays_stopped->get_future();
    asio::co_spawn(
        app.runtime(),
        [holders]() -> asio::awaitable<void> {
            auto manager = co_await holders->pty_bridges->lock();
            co_await manager->stop_all(kRelaysStopLimit);
        },
        [relays_stopped](std::exception_ptr) { relays_stopped->set_value(); });
    stopped.wait_for(kRelaysStopLimit);
    skiv::tmux::control::shut_down(kControlStopLimit);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int skiv_desktop_main(int argc, char** argv) {
    // Without a display nothing is logged, opened or written: it is said and that is all.
    App app;
    if (!app.open_display(argc, argv)) return 1;

    install_logging();
    skiv::desktop::repair_search_path();

    skiv::desktop::AppHandle handle;
    handle.emit = [&app](std::string event, std::string payload) { app.emit(std::move(event), std::move(payload)); };
    handle.set_title = [&app](std::string title) { return app.set_title(std::move(title)); };
    std::shared_ptr<skiv::desktop::Holders> holders = skiv::desktop::make_holders(std::move(handle));

    // Before any event loop: the first command and the first poll see the
    // restored tabs.
    skiv::desktop::restore_workspaces(*holders->workspaces, skiv::desktop::tabs_file());

    app.hooks.on_call = [&app, holders](const std::string& name, const std::string& args_json,
                                        skiv::window::Reply reply) {
        return on_call(app, holders, name, args_json, std::move(reply));
    };
    auto tasks = std::make_shared<skiv::StopSignal>();
    app.hooks.on_setup = [holders, tasks](App& a) {
        a.show_and_focus();
        asio::co_spawn(a.runtime(), skiv::desktop::configure_tmux_scrollback(), asio::detached);
        // What earlier runs that are gone left: pipes on panes, FIFO directories.
        asio::co_spawn(a.runtime(), skiv::pty_bridge::clean_up_leftovers(), asio::detached);
        skiv::desktop::start_state_polling(a.runtime().get_executor(), holders->app, holders->workspaces, tasks);
        skiv::desktop::attention::start(a.runtime().get_executor(), holders->app, holders->workspaces,
                                        holders->attention, tasks);
    };
    app.hooks.on_end = [holders, tasks](App& a) { end_background_work(a, holders, tasks); };
    return app.run(argc, argv);
}
