// get_workspace_state, refresh_state and the workspace-state-changed event.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "domain/session.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test has one open workspace with a real state file. The file is changed behind the
// backend's back, then the tests look at three things: the command's answer, the events app_
// recorded, and whether polling would still take the file as new.
class StateCommands : public ::testing::Test {
protected:
    // The directory is created before fs::canonical is called, since canonical fails on a path
    // that does not exist. The state that was written is kept in state_ for later changes.
    StateCommands() : holders_(make_holders(app_.handle())) {
        root_ = home_.root() / "shop";
        fs::create_directories(root_);
        root_ = fs::canonical(root_);
        state_ = test::write_workspace(root_, "skiv-shop");
        test::CallAnswer opened = test::call(holders_, "open_workspace_tab", Json{{"path", root_.string()}});
        EXPECT_TRUE(opened.ok) << opened;
        id_ = opened.value.get<std::string>();
    }
    // The state file's content as JSON.
    Json file_json() const { return Json::parse(test::read_text(root_ / ".skiv" / "workspace.json")); }
    // Saves through a separate StateManager, so the one in the registry is not told of the change.
    // state_ keeps growing: a second call would write two sessions.
    void change_state() {
        state_.sessions.push_back(Session::create("feature", "feat/feature", root_, "@7"));
        ASSERT_TRUE(StateManager(root_).save(state_).ok());
    }
    // Whether state polling would load the file as a new version.
    bool polling_sees_news() {
        // Asks the registry's own state object, because that one remembers which version was
        // loaded last. The lock is held until the function returns, so no command may be run in
        // between. A load error fails the test and counts as no news.
        auto registry = holders_->workspaces->lock_blocking();
        auto changed = registry->workspaces.at(id_).state.load_if_changed();
        EXPECT_TRUE(changed.ok());
        return changed.ok() && changed->has_value();
    }

    test::DesktopHome home_;
    test::RecordingApp app_;
    std::shared_ptr<Holders> holders_;
    fs::path root_;
    WorkspaceState state_;
    std::string id_;
};

TEST_F(StateCommands, GetReturnsTheFilesStateAndSendsNothing) {
    change_state();
    test::CallAnswer a = test::call(holders_, "get_workspace_state", Json{{"workspaceId", id_}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, file_json());
    // The session was added after the workspace was opened, so the answer must come from the file
    // and not from what was read at opening.
    EXPECT_EQ(a.value["sessions"][0]["name"], "feature");
    EXPECT_TRUE(app_.events().empty());
    // Nothing recorded: the next polling pass still loads this version.
    EXPECT_TRUE(polling_sees_news());
}

TEST_F(StateCommands, RefreshSendsTheLoadedStateOnceAndRecordsIt) {
    // Takes the version written by the fixture out of the way, so what follows concerns only the
    // change made next.
    EXPECT_TRUE(polling_sees_news());  // the first load of the file
    change_state();
    test::CallAnswer a = test::call(holders_, "refresh_state", Json{{"workspaceId", id_}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, file_json());

    auto events = app_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "workspace-state-changed");
    // This comparison ignores key order; the text checks below cover it. The event uses the key
    // workspace_id, while the command's argument is workspaceId.
    EXPECT_EQ(events[0].payload, (Json{{"workspace_id", id_}, {"state", file_json()}}));
    // Rendered in the records' key order: the state exactly as its writer gives it.
    const std::string state_text = *to_compact_json(*StateManager(root_).load_snapshot());
    EXPECT_EQ(a.text, state_text);
    EXPECT_EQ(events[0].text, "{\"workspace_id\":\"" + id_ + "\",\"state\":" + state_text + "}");
    // Recorded as loaded: polling finds nothing new in this version.
    EXPECT_FALSE(polling_sees_news());
}

// Goes through an unknown id, a damaged file and a missing file, for both commands. The event
// check at the very end covers all of them.
TEST_F(StateCommands, FailuresSendNothing) {
    struct Case {
        const char* command;
        std::string id;
        std::string error;
    };
    std::string upper = id_;
    // toupper is undefined for negative char values, hence the cast. The upper-case id must be
    // unknown, because ids are compared exactly.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case unknown[] = {
        {"get_workspace_state", "nope", "Unknown workspace: nope"},
        {"refresh_state", "nope", "Unknown workspace: nope"},
        {"refresh_state", upper, "Unknown workspace: " + upper},
    };
    for (const Case& c : unknown) {
        test::CallAnswer a = test::call(holders_, c.command, Json{{"workspaceId", c.id}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
    }

    // JSON cut off after a key, as a half-written file would be.
    test::write_text(root_ / ".skiv" / "workspace.json", "{\"workspace\": ");
    for (const char* command : {"get_workspace_state", "refresh_state"}) {
        test::CallAnswer a = test::call(holders_, command, Json{{"workspaceId", id_}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error.rfind("State error: ", 0), 0u) << a.error;
    }

    // A missing file gets the advice to run init, without the "State error: " prefix of a damaged
    // one.
    fs::remove(root_ / ".skiv" / "workspace.json");
    for (const char* command : {"get_workspace_state", "refresh_state"}) {
        test::CallAnswer a = test::call(holders_, command, Json{{"workspaceId", id_}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, "Skiv not initialized. Run `skiv init` first.");
    }
    EXPECT_TRUE(app_.events().empty());
}

// The event is a side effect: if sending it throws, the caller still gets the loaded state.
TEST_F(StateCommands, AFailingEmitterDoesNotFailTheRefresh) {
    AppHandle throwing;
    throwing.emit = [](std::string, Json) { throw std::runtime_error("no window"); };
    // Copies the holders and replaces just the app handle. The copy shares the registry with
    // holders_, so the workspace opened by the fixture is known under the same id.
    auto holders = std::make_shared<Holders>(*holders_);
    holders->app = throwing;
    test::CallAnswer a = test::call(holders, "refresh_state", Json{{"workspaceId", id_}});
    ASSERT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, file_json());
}

}  // namespace
}  // namespace skiv::desktop
