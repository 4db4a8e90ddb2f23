// send_prompt's escaping, open_shell, read_session_output and
// run_shell_command through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/live_workspace.hpp"
#include "mcp/tools/shell.hpp"
#include "util/text.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the prompt, shell and pane tools by what a caller sees. The escaping rule is called
// directly as a plain function; the tools go through call() to a server, and the reply text is
// compared. ShellCommandTool adds a session record over a plain directory, which is enough to run
// commands there, while PaneTools creates a full session because its tools need a tmux window.
// Many replies are compared as whole strings, so key order and spacing are part of what is
// checked.
TEST(PromptEscaping, BackslashesFirstThenQuotes) {
    struct Case {
        std::string prompt;
        std::string typed;
    };
    // A backslash is doubled first, then a single quote becomes the four characters '\''. The
    // fourth case fixes that order: \' (2 characters) becomes \\'\'' (6). With the rules swapped,
    // the backslash added for the quote would be doubled too, giving \\'\\''. Double quotes and an
    // empty prompt pass unchanged.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"it's", "it'\\''s"},              // 4 characters become 7
        {"a\\b", "a\\\\b"},                // 3 become 4
        {"\\'", "\\\\'\\''"},              // the quote rule's backslash is not doubled
        {"''", "'\\'''\\''"},
        {"", ""},
        {"\"double\" stays", "\"double\" stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp::tools::shell::escape_prompt(c.prompt), c.typed) << c.prompt;
}

class ShellCommandTool : public LiveWorkspace {
protected:
    void SetUp() override {
        dir_ = scratch() / "tree";
        // Commands run with this directory as their working directory, as the pwd case shows, so
        // it has to exist before the first call.
        fs::create_directories(dir_);
        add_session_record("dev", dir_);
    }
    fs::path dir_;
};

TEST_F(ShellCommandTool, ReportsBothStreamsAndTheExitCode) {
    struct Case {
        std::string command;
        std::string reply;
    };
    // A shell that dies from a signal has no exit code and reports -1. The byte 0xFF is not valid
    // UTF-8, so the reply carries U+FFFD (EF BF BD) in its place; that literal is split before the
    // b, which would otherwise be read as another hex digit. cat returns at once because the
    // command's input is empty. The 200000-byte case would hang a reader that drained one stream
    // to its end before touching the other.
    const std::vector<Case> cases = {
        {"printf out; printf err >&2; exit 3", R"({"exit_code":3,"stderr":"err","stdout":"out"})"},
        {"kill -TERM $$", R"({"exit_code":-1,"stderr":"","stdout":""})"},
        {"printf 'a\\377b'", "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"a\xEF\xBF\xBD" "b\"}"},
        {"cat; echo read-nothing", R"({"exit_code":0,"stderr":"","stdout":"read-nothing\n"})"},
        {"pwd", R"({"exit_code":0,"stderr":"","stdout":")" + dir_.string() + R"(\n"})"},
        // More than a pipe's capacity on both streams at once.
        {"head -c 200000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o; echo",
         R"({"exit_code":0,"stderr":")" + std::string(200000, 'e') + R"(","stdout":")" + std::string(200000, 'o') +
             R"(\n"})"},
    };
    for (const auto& c : cases) {
        ToolReply r = call("run_shell_command", {{"session_name", "dev"}, {"command", c.command}});
        // A failing command is still a successful call: exit codes 3 and -1 arrive as data, not as
        // a tool error.
        EXPECT_FALSE(r.is_error) << c.command;
        EXPECT_EQ(r.text, c.reply) << c.command;
    }
}

TEST_F(ShellCommandTool, ArgumentAndSessionErrors) {
    struct Case {
        Json args;
        std::string expected;
    };
    // A command of the wrong type (the number 1) gets the same text as an absent one. "Dev"
    // against the recorded "dev" shows that names match by exact case.
    const std::vector<Case> cases = {
        {{{"command", "true"}}, "Missing required parameter: \"session_name\""},
        {{{"session_name", "dev"}}, "Missing required parameter: \"command\""},
        {{{"session_name", "dev"}, {"command", 1}}, "Missing required parameter: \"command\""},
        {{{"session_name", "Dev"}, {"command", "true"}}, "Session not found: \"Dev\""},
    };
    for (const auto& c : cases) {
        ToolReply r = call("run_shell_command", c.args);
        EXPECT_TRUE(r.is_error) << c.args.dump();
        EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
    // sh cannot start in a worktree that is gone.
    fs::remove_all(dir_);
    ToolReply r = call("run_shell_command", {{"session_name", "dev"}, {"command", "true"}});
    EXPECT_TRUE(r.is_error);
    // rfind with position 0 tests for a prefix. The rest of the text comes from the failure
    // itself, so it is left open.
    EXPECT_EQ(r.text.rfind("Internal error: IO error: ", 0), 0u) << r.text;
}

TEST_F(ShellCommandTool, ChildrenDoNotInheritAnAgentRunMarker) {
    // A server started by a headless agent carries that run's marker; what it
    // starts must not, or a reused process id could be proven to be the run.
    auto child = start_server({{"SKIV_AGENT_ID", "4f1c2a8e-0000-4000-8000-000000000000"}});
    // ${NAME-unset} without a colon yields "unset" when the variable is absent, but an empty
    // string when it is set and empty. The reply therefore tells removal apart from blanking.
    ToolReply r = call(*child, "run_shell_command",
                       {{"session_name", "dev"}, {"command", "printf %s \"${SKIV_AGENT_ID-unset}\""}});
    EXPECT_EQ(r.text, R"({"exit_code":0,"stderr":"","stdout":"unset"})");
}

// Takes the real 30 seconds.
TEST_F(ShellCommandTool, TimeOutStopsTheWholeProcessGroup) {
    auto child = start_server({});
    const fs::path pid_file = scratch() / "bg.pid";
    // $! is the process id of the background sleep, saved to a file so the test can follow it. The
    // second sleep keeps sh itself busy past the 30 seconds; without it the command would end
    // early and no time-out would occur.
    ToolReply r = call(*child, "run_shell_command",
                       {{"session_name", "dev"},
                        {"command", "sleep 300 & echo $! > '" + pid_file.string() + "'; sleep 300"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Command timed out after 30 seconds");

    // The background process the command started went with it.
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    // If the file is missing or empty, pid stays 0, and this stops the test before it asks about a
    // process that was not started here.
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << "pid " << pid << " still runs";

    // The server goes on serving.
    ToolReply next = call(*child, "run_shell_command", {{"session_name", "dev"}, {"command", "echo next"}});
    EXPECT_EQ(next.text, R"({"exit_code":0,"stderr":"","stdout":"next\n"})");
}

class PaneTools : public LiveWorkspace {};

TEST_F(PaneTools, OpenShellRecordsARunningShellAgent) {
    Session dev = create_session("dev");
    ToolReply r = call("open_shell", {{"session_name", "dev"}});
    ASSERT_FALSE(r.is_error) << r.text;
    Json reply = r.json();
    const std::string agent_id = reply.at("agent_id").get<std::string>();
    const std::string pane = reply.at("pane_id").get<std::string>();
    // The ids differ on each run, so the expected text is built from the parsed reply; comparing
    // it whole also rules out extra keys and spaces.
    EXPECT_EQ(r.text, R"({"agent_id":")" + agent_id + R"(","pane_id":")" + pane + R"("})");

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), 1u);
    const Agent& a = state.agents[0];
    EXPECT_EQ(a.id.to_string(), agent_id);
    EXPECT_EQ(a.mode, AgentMode::Shell);
    EXPECT_EQ(a.status, AgentStatus(AgentStatus::Running));
    EXPECT_EQ(a.name, "shell");
    EXPECT_EQ(a.prompt, "");
    EXPECT_EQ(a.parent_session, dev.id);
    EXPECT_EQ(a.tmux_pane, pane);
    EXPECT_EQ(a.worktree_path, dev.worktree_path);
    // The link is kept on both sides: the agent names its parent session, and the session lists
    // the agent.
    EXPECT_EQ(state.sessions.at(0).agents, std::vector<Uuid>{a.id});

    // The pane is in the session's window, side by side, in the worktree.
    auto listed = tmux_output({"list-panes", "-t", dev.tmux_window, "-F", "#{pane_id} #{pane_current_path}"});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find(pane + " " + dev.worktree_path.string()), std::string::npos) << *listed;

    // The name: any string as given, anything else "shell".
    ASSERT_FALSE(call("open_shell", {{"session_name", "dev"}, {"name", ""}}).is_error);
    ASSERT_FALSE(call("open_shell", {{"session_name", "dev"}, {"name", 5}}).is_error);
    // New agents are appended, so the two calls above are at indexes 1 and 2.
    state = ws().state();
    ASSERT_EQ(state.agents.size(), 3u);
    EXPECT_EQ(state.agents[1].name, "");
    EXPECT_EQ(state.agents[2].name, "shell");
    EXPECT_EQ(state.sessions.at(0).agents.size(), 3u);

    ToolReply missing = call("open_shell", {{"session_name", "nope"}});
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.text, "Session not found: \"nope\"");
}

TEST_F(PaneTools, ReadSessionOutputCountsHistoryLines) {
    create_session("dev");
    // A shell pane becomes the window's active pane: fill its history.
    ToolReply opened = call("open_shell", {{"session_name", "dev"}});
    ASSERT_FALSE(opened.is_error) << opened.text;
    const std::string pane = opened.json().at("pane_id").get<std::string>();
    // The marker is computed by the shell: the typed line shows END$((1+1))MARK and the output
    // shows END2MARK. Waiting for END2MARK thus cannot be satisfied by the echo of the command.
    ASSERT_FALSE(call("send_prompt", {{"session_name", "dev"}, {"prompt", "seq 1 300; echo END$((1+1))MARK"}}).is_error);
    ASSERT_TRUE(wait_for_pane_text(pane, "END2MARK"));

    // The arguments are taken by value so that session_name can be added to them. The check inside
    // is an EXPECT because a gtest ASSERT needs a function returning void.
    auto read = [&](Json args) {
        args["session_name"] = "dev";
        ToolReply r = call("read_session_output", args);
        EXPECT_FALSE(r.is_error) << r.text;
        return r.text;
    };
    // Wait for the shell's prompt to settle after the output.
    std::string settled;
    // Two reads in a row must be equal. The comparison comes before settled is overwritten; the
    // other way round, each read would match itself.
    ASSERT_TRUE(eventually([&] {
        std::string now = read(Json::object());
        bool same = now == settled;
        settled = now;
        return same;
    }));

    auto count = [](const std::string& s) { return text::lines(s).size(); };
    const std::string by_default = read(Json::object());
    EXPECT_NE(by_default.find("END2MARK"), std::string::npos);
    EXPECT_EQ(read({{"lines", "20"}}), by_default);  // a string: the default
    EXPECT_EQ(read({{"lines", -5}}), by_default);
    EXPECT_EQ(read({{"lines", 50}}), by_default);
    const std::string twenty = read({{"lines", 20}});
    const std::string none = read({{"lines", 0}});
    EXPECT_LT(count(none), count(twenty));
    // "lines" counts history added above the visible screen, so the totals differ by 50 - 20 = 30
    // whatever the pane's height. This needs at least 50 lines of history, which the 300 lines
    // from seq provide.
    EXPECT_EQ(count(twenty) + 30, count(by_default));
    // Asking for more history adds lines at the top; the last line stays the same.
    EXPECT_EQ(text::lines(by_default).back(), text::lines(none).back());

    ToolReply missing = call("read_session_output", {{"session_name", "nope"}});
    EXPECT_EQ(missing.text, "Session not found: \"nope\"");
    ToolReply absent = call("read_session_output", Json::object());
    EXPECT_EQ(absent.text, "Missing required parameter: \"session_name\"");
}

TEST_F(PaneTools, SendPromptErrors) {
    struct Case {
        Json args;
        std::string expected;
    };
    // Parameters are checked before the session is looked up. No session exists in this test, so
    // the last case passes both parameter checks and fails at the lookup.
    const std::vector<Case> cases = {
        {{{"prompt", "p"}}, "Missing required parameter: \"session_name\""},
        {{{"session_name", "dev"}}, "Missing required parameter: \"prompt\""},
        {{{"session_name", "dev"}, {"prompt", "p"}}, "Session not found: \"dev\""},
    };
    for (const auto& c : cases) {
        ToolReply r = call("send_prompt", c.args);
        EXPECT_TRUE(r.is_error) << c.args.dump();
        EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
}

}  // namespace
}  // namespace skiv::test
