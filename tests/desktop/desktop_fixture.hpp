#pragma once
// Helpers for the desktop backend's tests: a private HOME and data
// directory, workspaces with a state file, an application handle that
// records what the window would have been asked, and command calls on a
// multi-threaded runtime as the window layer makes them.

#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/bridge.hpp"
#include "common/app_handle.hpp"
#include "domain/workspace.hpp"
#include "infra/state/state_manager.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspaces/holders.hpp"

namespace skiv::test {

// HOME and XDG_DATA_HOME in a temporary directory, so the tabs file and the
// settings are never the user's.
class DesktopHome {
public:
    DesktopHome() {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(data());
        env_.set("HOME", home().string());
        env_.set("XDG_DATA_HOME", data().string());
    }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path tabs_file() const { return data() / "skiv" / "desktop-tabs.json"; }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_{"skiv-desktop"};
    ScopedEnv env_;
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A directory with .skiv/workspace.json holding no sessions and the given
// tmux session name.
inline WorkspaceState write_workspace(const std::filesystem::path& root, const std::string& tmux_session) {
    std::filesystem::create_directories(root / ".skiv");
    WorkspaceState st;
    st.workspace.root = root;
    st.workspace.name = root.filename().string();
    st.workspace.default_branch = "main";
    st.workspace.worktree_prefix = st.workspace.name + "-skiv-";
    st.workspace.worktree_base_dir = root.parent_path();
    st.tmux_session_name = tmux_session;
    auto saved = StateManager(root).save(st);
    if (!saved) ADD_FAILURE() << "cannot write the state: " << saved.error().text();
    return st;
}

// Records every event and title the backend hands to the window layer.
class RecordingApp {
public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        std::string text;  // the payload as rendered
    };

    desktop::AppHandle handle() {
        desktop::AppHandle app;
        app.emit = [this](std::string event, std::string payload) {
            std::lock_guard g(mutex_);
            events_.push_back({std::move(event), nlohmann::json::parse(payload), payload});
        };
        app.set_title = [this](std::string title) -> std::optional<std::string> {
            std::lock_guard g(mutex_);
            titles_.push_back(title);
            return refusal_;
        };
        return app;
    }
    std::vector<Event> events() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    std::vector<std::string> titles() const {
        std::lock_guard g(mutex_);
        return titles_;
    }
    void refuse_titles(std::string text) {
        std::lock_guard g(mutex_);
        refusal_ = std::move(text);
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> titles_;
    std::optional<std::string> refusal_;
};

// An answer with its value parsed, for comparisons.
struct CallAnswer {
    bool ok = false;
    nlohmann::json value;
    std::string error;
    std::string text;  // the value as rendered
};

// One command call on a runtime of four threads, as the window layer runs them.
inline CallAnswer call(const std::shared_ptr<desktop::Holders>& holders, const std::string& name,
                       nlohmann::json args = nlohmann::json::object()) {
    boost::asio::thread_pool pool(4);
    std::promise<desktop::Answer> answer;
    boost::asio::co_spawn(pool, desktop::call_command(holders, name, std::move(args)),
                          [&](std::exception_ptr e, desktop::Answer a) {
                              if (e) answer.set_exception(e);
                              else answer.set_value(std::move(a));
                          });
    pool.join();
    desktop::Answer a = answer.get_future().get();
    return CallAnswer{a.ok, nlohmann::json::parse(a.value), a.error, a.value};
}

}  // namespace skiv::test

namespace skiv::test {
inline std::ostream& operator<<(std::ostream& os, const CallAnswer& a) {
    if (a.ok) return os << "ok: " << a.value.dump();
    return os << "error: " << a.error;
}
}  // namespace skiv::test
