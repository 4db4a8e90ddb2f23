// create_session and spawn_agent through the real binary, against real git,
// a private tmux server and the fake agent program.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/live_workspace.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates sessions and spawns agents through the server, then compares the reply with what it left
// behind: the stored state, the worktree directories, tmux's windows and panes, and the starts and
// typed lines logged by the fake agent program. Work that goes on after a reply, such as a program
// starting or a process ending, is polled with eventually or wait_for_pane_text. Refusal tests
// take a snapshot of state, directories or panes first and require it unchanged. Headless agents
// are recognised by the -p argument, interactive ones by their pane and typed lines.
class CreateSessionTool : public LiveWorkspace {};
class SpawnAgentTool : public LiveWorkspace {};

TEST_F(CreateSessionTool, CreatesWorktreeWindowAndActiveRecord) {
    // headless as the text "true" is false: an interactive start, prompt ignored.
    ToolReply r = call("create_session", {{"name", "feature"}, {"headless", "true"}, {"prompt", "ignored"}});
    ASSERT_FALSE(r.is_error) << r.text;

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.sessions.size(), 1u);
    const Session& s = state.sessions[0];
    EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
    EXPECT_EQ(s.branch, "feat/feature");
    EXPECT_TRUE(fs::is_directory(s.worktree_path));
    // The worktree is a sibling of the repository, not a directory inside it.
    EXPECT_EQ(s.worktree_path.parent_path(), ws().root().parent_path());
    EXPECT_EQ(s.worktree_path.filename().string().rfind("app-skiv-", 0), 0u) << s.worktree_path;

    // Pretty, keys in this order.
    const std::string expected = "{\n  \"branch\": \"feat/feature\",\n  \"id\": \"" + s.id.to_string() +
                                 "\",\n  \"name\": \"feature\",\n  \"worktree_path\": \"" + s.worktree_path.string() +
                                 "\"\n}";
    EXPECT_EQ(r.text, expected);

    // The recorded window exists under that name, and the agent program runs in it.
    auto windows = tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id} #{window_name}"});
    ASSERT_TRUE(windows);
    EXPECT_NE(windows->find(s.tmux_window + " feature"), std::string::npos) << *windows;
    // The banner shows that the agent program is up, so its start is in the log when invocations()
    // is read next.
    EXPECT_TRUE(wait_for_pane_text(s.tmux_window, "Fake Claude Code"));
    auto starts = fake().invocations();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].cwd, s.worktree_path.string());
    // -p marks a headless start, so its absence shows that the text "true" did not switch headless
    // on.
    EXPECT_EQ(std::count(starts[0].argv.begin(), starts[0].argv.end(), "-p"), 0);
}

// The root given with "." components or a trailing separator is the same
// root: worktrees go beside the repository, never inside it.
TEST_F(CreateSessionTool, WorkspaceArgumentWithDotsPutsWorktreesBesideTheRoot) {
    const std::string root = ws().root().string();
    int n = 0;
    // The workspace argument is fixed when a server starts, so each spelling needs a server of its
    // own. For /x/app/. the parent path is /x/app, so a root used without being normalised would
    // put the worktrees inside the repository.
    for (const std::string& arg : {root + "/.", root + "/./", root + "/./."}) {
        auto server = start_server({}, arg);
        const std::string name = "dots" + std::to_string(++n);
        ToolReply r = call(*server, "create_session", {{"name", name}});
        ASSERT_FALSE(r.is_error) << arg << ": " << r.text;
        for (const Session& s : ws().state().sessions) {
            // The state also holds the sessions of earlier rounds; only the one made in this round
            // is compared.
            if (s.name != name) continue;
            EXPECT_EQ(s.worktree_path.parent_path(), ws().root().parent_path()) << arg;
            EXPECT_TRUE(fs::is_directory(s.worktree_path)) << arg;
        }
    }
    EXPECT_EQ(ws().state().sessions.size(), 3u);
    EXPECT_EQ(session_dirs(ws().root()), std::vector<std::string>{}) << "no worktree inside the repository";
}

TEST_F(CreateSessionTool, HeadlessStartTypesTheQuotedPrompt) {
    ToolReply r = call("create_session", {{"name", "batch"}, {"headless", true}, {"prompt", "it's \"done\""}});
    ASSERT_FALSE(r.is_error) << r.text;
    // The command line is typed into a shell, and the reply may come before that shell has started
    // the program.
    ASSERT_TRUE(eventually([&] { return !fake().invocations().empty(); }));
    std::vector<std::string> args = fake().invocations()[0].args();
    // The prompt arrives as a single last argument with both kinds of quote intact, so the quoting
    // added for the shell is fully undone by it.
    EXPECT_EQ(args, (std::vector<std::string>{"-p", "--output-format", "json", "it's \"done\""}));
}

// A headless start is a line typed into the window's shell; a control
// character in its texts must not reach the shell's line editor (Ctrl-U
// would erase the agent command and leave the rest to run).
TEST_F(CreateSessionTool, HeadlessStartTypesControlCharactersAsData) {
    const fs::path pwned = scratch() / "pwned";
    struct Case {
        std::string name;
        std::string prompt;
        std::optional<std::string> system_prompt;
    };
    // In "erase", Ctrl-U would clear the line, touch would run, and # would hide what follows.
    // "mixed" puts a real 0x15 byte next to the four typed characters \x15, which must stay
    // distinct, and its system prompt ends in a backslash that could otherwise swallow a closing
    // quote. The literal is split after \x1b because b is itself a hex digit.
    const std::vector<Case> cases = {
        {"erase", "\x15touch " + pwned.string() + " #", std::nullopt},
        {"mixed", "it's\x15 \\x15\n\x1b" "b", "tab\there, esc\x1b[A, two\nlines, it's \\"},
    };
    for (const auto& c : cases) {
        Json args = {{"name", c.name}, {"headless", true}, {"prompt", c.prompt}};
        std::vector<std::string> expected{"-p", "--output-format", "json"};
        if (c.system_prompt) {
            args["system_prompt"] = *c.system_prompt;
            // The system prompt goes before the prompt, which stays the last argument.
            expected.insert(expected.end(), {"--system-prompt", *c.system_prompt});
        }
        expected.push_back(c.prompt);
        // The log grows across the cases, so a new start is seen as a count above this one.
        const std::size_t before = fake().invocations().size();
        ToolReply r = call("create_session", args);
        ASSERT_FALSE(r.is_error) << r.text;
        // On a miss the case is skipped, because back() would then return the previous case's
        // start, or read an empty list in the first case.
        if (!eventually([&] { return fake().invocations().size() > before; })) {
            ADD_FAILURE() << c.name << ": the agent program never started";
            continue;
        }
        EXPECT_EQ(fake().invocations().back().args(), expected) << c.name;
    }
    EXPECT_FALSE(fs::exists(pwned));
}

// tmux reads session and window names and start directories as formats;
// "#(cmd)" there would run cmd, "#{...}" would rename the window away from
// its session.
TEST_F(CreateSessionTool, NamesAndDirectoriesReachTmuxAsGiven) {
    // The directory's own name contains format text, so the start directory is tested along with
    // the window name.
    const fs::path base = scratch() / "trees #{pane_id} #(true)";
    fs::create_directories(base);
    WorkspaceConfig cfg;
    cfg.session_command = fake_agent_path().string();
    cfg.worktree_base_dir = base;
    ws().write_workspace_config(cfg);

    const fs::path pwned = scratch() / "pwned";
    struct Case {
        std::string name, branch;
    };
    // The branch is given separately because the default is built from the session name, and git
    // does not allow a space in a branch name, as the first name has.
    const std::vector<Case> cases = {{"#(touch " + pwned.string() + ")", "run"}, {"#{pane_id}", "pane"}};
    for (const auto& c : cases) {
        Session s = create_session(c.name, {{"branch", c.branch}});
        ASSERT_FALSE(s.tmux_window.empty()) << c.name;
        EXPECT_EQ(s.worktree_path.parent_path(), base);
        // tmux expands the format given here once and prints the stored name and path as they are.
        // If #{pane_id} had been expanded when the window was made, a pane id would appear here
        // instead of the name.
        EXPECT_EQ(tmux_output({"display-message", "-p", "-t", s.tmux_window, "#{window_name}|#{pane_current_path}"}),
                  c.name + "|" + s.worktree_path.string());

        // The window is found by its name: prompts reach it, agents split off it.
        ASSERT_TRUE(wait_for_pane_text(s.tmux_window, "Fake Claude Code"));
        // Counted before sending, so that the wait below ends on this prompt and not on one from
        // the earlier case.
        const std::size_t typed = fake().typed().size();
        ToolReply sent = call("send_prompt", {{"session_name", c.name}, {"prompt", "hello " + c.branch}});
        ASSERT_FALSE(sent.is_error) << sent.text;
        ASSERT_TRUE(eventually([&] { return fake().typed().size() > typed; }));
        EXPECT_EQ(fake().typed().back(), "hello " + c.branch);

        ToolReply spawned =
            call("spawn_agent", {{"prompt", "p"}, {"session_name", c.name}, {"interactive", true}});
        ASSERT_FALSE(spawned.is_error) << spawned.text;
        std::optional<std::string> pane = ws().state().agents.back().tmux_pane;
        ASSERT_TRUE(pane);
        // The new pane reports the session's own window id, so the split happened there and not in
        // another window. Its directory is the worktree, although that path contains format text
        // as well.
        EXPECT_EQ(tmux_output({"display-message", "-p", "-t", *pane, "#{window_id}|#{pane_current_path}"}),
                  s.tmux_window + "|" + s.worktree_path.string());

        ToolReply killed = call("kill_session", {{"name", c.name}, {"force", true}});
        ASSERT_FALSE(killed.is_error) << killed.text;
        // The dot ends each id, so that looking for @1. does not match @12. in the list. No
        // listing at all counts as an empty one.
        std::string windows = tmux_output({"list-windows", "-a", "-F", "#{window_id}."}).value_or("");
        EXPECT_EQ(windows.find(s.tmux_window + "."), std::string::npos) << windows;
    }
    // A command tmux started would run in the background: give it time to show.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(CreateSessionTool, RefusesBadInputBeforeCreatingAnything) {
    // One valid session exists before the snapshots, so that the "taken" case has something to
    // collide with and the comparisons run against a state that is not empty.
    ASSERT_FALSE(call("create_session", {{"name", "taken"}}).is_error);
    const std::string state_before = ws().state_text();
    const auto dirs_before = session_dirs(ws().root().parent_path());
    const auto windows_before = tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id}"});

    struct Case {
        Json args;
        std::string expected;  // whole text, or a prefix when `prefix`
        bool prefix = false;
    };
    // An array in place of an object, a name of the wrong type and an absent name all read as a
    // missing name, and a null prompt as no prompt. The last two values begin with a dash: git
    // would read them as options, so they have to be refused before git sees them.
    const std::vector<Case> cases = {
        {Json::array({"name", "x"}), "Missing required parameter: \"name\""},
        {{{"name", 5}}, "Missing required parameter: \"name\""},
        {{{"branch", "b"}}, "Missing required parameter: \"name\""},
        {{{"name", "h"}, {"headless", true}}, "\"prompt\" is required when \"headless\" is true"},
        {{{"name", "h"}, {"headless", true}, {"prompt", nullptr}}, "\"prompt\" is required when \"headless\" is true"},
        {{{"name", "taken"}}, "Session 'taken' already exists. Use a different name."},
        {{{"name", ""}}, "Invalid session name", true},
        {{{"name", "a:b"}}, "Invalid session name", true},
        {{{"name", "tab\there"}}, "Invalid session name", true},
        {{{"name", "ok1"}, {"branch", "-x"}}, "Git error: Invalid branch name", true},
        {{{"name", "ok2"}, {"base", "--upload-pack=touch pwned"}}, "Git error: Invalid base", true},
    };
    for (const auto& c : cases) {
        ToolReply r = call("create_session", c.args);
        // A refusal is an answered call: ok holds while is_error is set.
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.is_error) << c.args.dump() << " -> " << r.text;
        // Bad input is reported with its own text, without the prefix used for failures inside the
        // server.
        EXPECT_EQ(r.text.rfind("Internal error", 0), std::string::npos) << c.args.dump() << " -> " << r.text;
        if (c.prefix) EXPECT_EQ(r.text.rfind(c.expected, 0), 0u) << c.args.dump() << " -> " << r.text;
        else EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
    // The records, directories and windows must all match, since a refusal made too late could
    // leave any one of them behind.
    EXPECT_EQ(ws().state_text(), state_before);
    EXPECT_EQ(session_dirs(ws().root().parent_path()), dirs_before);
    EXPECT_EQ(tmux_output({"list-windows", "-t", "=skiv-app:", "-F", "#{window_id}"}), windows_before);
    EXPECT_FALSE(fs::exists(ws().root() / "pwned"));
}

// Sessions branch from origin/<default branch>: without a remote named
// origin the error names that base and how to give one, not git's words
// about the session's branch. A branch of the session's name is still
// checked out as before.
TEST_F(CreateSessionTool, WithoutOriginTheErrorNamesTheMissingBase) {
    // Removing the remote also deletes its remote-tracking branches, so origin/main no longer
    // resolves.
    git_ok(ws().root(), {"remote", "remove", "origin"});
    const std::string state_before = ws().state_text();
    ToolReply r = call("create_session", {{"name", "three"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, "Internal error: Git error: the base origin/main does not exist in " + ws().root().string() +
                          ": new sessions branch from origin/<default branch>. Add a remote named origin and fetch "
                          "it (git remote add origin URL && git fetch origin), or give a base.");
    EXPECT_EQ(ws().state_text(), state_before);
    // No directory is left behind either, and the repository's parent holds no worktrees because
    // this test has created none yet.
    EXPECT_TRUE(session_dirs(ws().root().parent_path()).empty());

    // A base given by the caller that is not there keeps git's own words.
    ToolReply given = call("create_session", {{"name", "four"}, {"base", "no-such-base"}});
    EXPECT_TRUE(given.is_error);
    // The advice about adding origin would be wrong for a base the caller chose, so its wording
    // must not appear here.
    EXPECT_EQ(given.text.find("does not exist"), std::string::npos) << given.text;

    // The session "three" maps to the branch feat/three. Because that branch now exists it is
    // checked out directly, and the missing origin/main is not needed. The name can also be used
    // again after its first attempt failed.
    git_ok(ws().root(), {"branch", "feat/three"});
    Session three = create_session("three");
    EXPECT_EQ(three.branch, "feat/three");
    EXPECT_TRUE(fs::is_directory(three.worktree_path));
}

TEST_F(CreateSessionTool, MissingStateIsAnInternalError) {
    fs::remove(ws().store().state_file());
    ToolReply r = call("create_session", {{"name", "x"}});
    EXPECT_TRUE(r.is_error);
    // The text names the command that repairs the workspace, behind the prefix used for failures
    // inside the server.
    EXPECT_EQ(r.text, "Internal error: Skiv not initialized. Run `skiv init` first.");
}

TEST_F(SpawnAgentTool, HeadlessAgentCompletesWithItsOutput) {
    create_session("work");
    ToolReply spawned = call("spawn_agent", {{"prompt", "summarise the repo"}, {"session_name", "work"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    const std::string id = spawned.json().at("agent_id").get<std::string>();
    EXPECT_EQ(spawned.text, "{\n  \"agent_id\": \"" + id + "\"\n}");

    // The tool's own limit is 60 seconds and the call's is 90, so a stuck agent comes back as a
    // tool reply with text rather than as a call that got no answer.
    ToolReply waited = call("wait_for_agent", {{"agent_id", id}, {"timeout_secs", 60}}, 90s);
    ASSERT_FALSE(waited.is_error) << waited.text;
    Json agent = waited.json();
    EXPECT_EQ(agent.at("status"), "Completed");
    // No name was given, so the agent gets the default "spawn".
    EXPECT_EQ(agent.at("name"), "spawn");
    EXPECT_EQ(agent.at("result").at("summary"), "done: summarise the repo");

    ToolReply output = call("get_agent_output", {{"agent_id", id}});
    ASSERT_FALSE(output.is_error) << output.text;
    EXPECT_EQ(output.json().at("result"), "done: summarise the repo");

    // The run was headless with the default permission mode, in the worktree.
    const Session work = ws().state().sessions.at(0);
    auto starts = fake().invocations();
    // Creating the session started the agent program once without -p, so the log holds more than
    // the headless run. The search picks the start that has the flag instead of relying on its
    // position.
    auto headless = std::find_if(starts.begin(), starts.end(), [](const FakeInvocation& f) {
        return std::find(f.argv.begin(), f.argv.end(), "-p") != f.argv.end();
    });
    ASSERT_NE(headless, starts.end());
    EXPECT_EQ(headless->cwd, work.worktree_path.string());
    EXPECT_EQ(headless->args().back(), "summarise the repo");
}

TEST_F(SpawnAgentTool, FailuresAreErrorResultsWithTheirOwnText) {
    struct Case {
        Json args;
        std::string expected;
    };
    // No session exists yet.
    const std::vector<Case> before = {
        {{{"session_name", "work"}}, "Missing required parameter: \"prompt\""},
        {{{"prompt", 7}}, "Missing required parameter: \"prompt\""},
        {{{"prompt", "p"}}, "No active sessions found"},
        {{{"prompt", "p"}, {"session_name", "nope"}}, "Session not found: nope"},
    };
    for (const auto& c : before) {
        ToolReply r = call("spawn_agent", c.args);
        EXPECT_TRUE(r.is_error) << c.args.dump();
        EXPECT_EQ(r.text, c.expected) << c.args.dump();
    }
    create_session("work");
    // session_name is left out, and the session just created is there to be used, so the call gets
    // as far as the template.
    ToolReply r = call("spawn_agent", {{"prompt", "p"}, {"template", "no-such-template"}});
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text.rfind("Template error: ", 0), 0u) << r.text;
    // The template fails before an agent is recorded, so no half-made entry remains.
    EXPECT_TRUE(ws().state().agents.empty());
}

// An agent program that is not on the server's PATH: the agent's failure
// names the program and where it was looked for.
TEST_F(SpawnAgentTool, AHeadlessAgentProgramNotOnPathIsNamed) {
    WorkspaceConfig cfg;
    // A name without a slash has to be searched for on PATH, unlike the full path that the other
    // tests configure.
    cfg.session_command = "skiv-no-such-agent";
    ws().write_workspace_config(cfg);
    create_session("work");
    ToolReply spawned = call("spawn_agent", {{"prompt", "p"}, {"session_name", "work"}});
    // The spawn itself succeeds and returns an id. The missing program shows up later, in the
    // status of the recorded agent.
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    const std::string id = spawned.json().at("agent_id").get<std::string>();
    ToolReply waited = call("wait_for_agent", {{"agent_id", id}, {"timeout_secs", 60}}, 90s);
    ASSERT_FALSE(waited.is_error) << waited.text;
    EXPECT_EQ(waited.json().at("status"), "Failed: IO error: \"skiv-no-such-agent\" was not found on PATH")
        << waited.text;
}

TEST_F(SpawnAgentTool, InteractiveAgentReceivesPromptsLiterally) {
    create_session("chat");
    ToolReply spawned =
        call("spawn_agent", {{"prompt", "hello there"}, {"session_name", "chat"}, {"interactive", true}, {"name", "pair"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    // The program may take the line after the reply has been sent, so the count is polled before
    // typed()[0] is read.
    ASSERT_TRUE(eventually([&] { return fake().typed().size() == 1; })) << fake().typed().size();
    EXPECT_EQ(fake().typed()[0], "hello there");

    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), 1u);
    EXPECT_EQ(state.agents[0].mode, AgentMode::Interactive);
    EXPECT_EQ(state.agents[0].name, "pair");
    ASSERT_TRUE(state.agents[0].tmux_pane);

    // send_prompt types into the session's window, whose active pane is now
    // the spawned agent's.
    struct Case {
        std::string prompt;
        std::string typed;
    };
    // The first four are option or key names to tmux send-keys, and a final semicolon separates
    // tmux commands, so each must arrive as plain text. The quote and backslash cases arrive in
    // their escaped form: it's is received as it'\''s.
    const std::vector<Case> cases = {
        {"-R", "-R"},
        {"--help", "--help"},
        {"Escape", "Escape"},
        {"C-c", "C-c"},
        {"it's", "it'\\''s"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\" to 'x'\\n", "say \"hi\" to '\\''x'\\''\\\\n"},
        {"ends with;", "ends with;"},
        {"naïve ✓", "naïve ✓"},
    };
    std::vector<std::string> expected{"hello there"};
    for (const auto& c : cases) {
        ToolReply r = call("send_prompt", {{"session_name", "chat"}, {"prompt", c.prompt}});
        ASSERT_FALSE(r.is_error) << r.text;
        // prompt_length counts the bytes of the prompt as given, not of the escaped text: it's
        // reports 4 although 7 characters are typed, and "naïve ✓" reports 10 for its 7
        // characters.
        EXPECT_EQ(r.text, "{\"prompt_length\":" + std::to_string(c.prompt.size()) +
                              ",\"session_name\":\"chat\",\"status\":\"sent\"}");
        expected.push_back(c.typed);
        // Waiting for each line before sending the next keeps the order fixed, which the
        // comparison of the whole list relies on.
        ASSERT_TRUE(eventually([&] { return fake().typed().size() >= expected.size(); })) << c.prompt;
    }
    EXPECT_EQ(fake().typed(), expected);
    // The spawned agent's pane got them.
    EXPECT_TRUE(wait_for_pane_text(*state.agents[0].tmux_pane, "received: say \"hi\""));
}

// Typed into the agent program, Ctrl-C, Ctrl-D or Ctrl-Z would end or stop
// it, and the rest of the text and the Enter would then run in the shell.
TEST_F(SpawnAgentTool, TypedPromptsWithControlCharactersAreRefused) {
    Session chat = create_session("chat");
    // The program must be up before the snapshots; otherwise the pane's current command could
    // still be the shell in the check further down.
    ASSERT_TRUE(wait_for_pane_text(chat.tmux_window, "Fake Claude Code"));
    const auto panes = [&] { return tmux_output({"list-panes", "-t", chat.tmux_window, "-F", "#{pane_id}"}); };
    const auto panes_before = panes();
    const std::string state_before = ws().state_text();

    const std::string run_it = "touch " + (scratch() / "pwned").string();
    // The carriage return is in the list because a terminal treats it as Enter. The last entry
    // gives its length, 4, because a string built from the bare literal would stop at the NUL and
    // lose it.
    const std::vector<std::string> prompts = {
        "\x03" + run_it,     "\x04" + run_it,          "stop\x1a" + run_it,      "\x1c" + run_it,
        "\x15" + run_it,     "line\r" + run_it,        "esc\x1b[A",              "rub\x7fout",
        "\x01", std::string("nul\0", 4) + run_it,
    };
    const std::string refused = "Prompt contains control characters; only tab and line feed are allowed";
    for (const auto& p : prompts) {
        ToolReply sent = call("send_prompt", {{"session_name", "chat"}, {"prompt", p}});
        EXPECT_TRUE(sent.is_error) << Json(p).dump();
        // dump() prints the control characters as escapes, so that a failure message stays
        // readable.
        EXPECT_EQ(sent.text, refused) << Json(p).dump();
        // An interactive spawn types its prompt as send_prompt does, so it has to refuse the same
        // texts, and do so before it splits the window.
        ToolReply spawned = call("spawn_agent", {{"prompt", p}, {"session_name", "chat"}, {"interactive", true}});
        EXPECT_TRUE(spawned.is_error) << Json(p).dump();
        EXPECT_EQ(spawned.text, refused) << Json(p).dump();
    }
    // Nothing was typed, split or recorded; the agent program still runs.
    EXPECT_EQ(panes(), panes_before);
    EXPECT_EQ(ws().state_text(), state_before);
    EXPECT_TRUE(fake().typed().empty());
    // This is the pane's foreground program. If one of the prompts had stopped the agent, the
    // shell would show here instead.
    EXPECT_EQ(tmux_output({"display-message", "-p", "-t", chat.tmux_window, "#{pane_current_command}"}), "claude");
    EXPECT_FALSE(fs::exists(scratch() / "pwned"));

    // Tabs pass.
    ToolReply tab = call("send_prompt", {{"session_name", "chat"}, {"prompt", "tab\there"}});
    ASSERT_FALSE(tab.is_error) << tab.text;
    // The typed log was empty until now, so its first entry can only come from the tab prompt.
    ASSERT_TRUE(eventually([&] { return !fake().typed().empty(); }));
    EXPECT_EQ(fake().typed(), std::vector<std::string>{"tab\there"});

    // A headless agent gets its prompt as an argument, never typed: no refusal.
    ToolReply headless = call("spawn_agent", {{"prompt", "\x03 as data"}, {"session_name", "chat"}});
    ASSERT_FALSE(headless.is_error) << headless.text;
    ToolReply waited =
        call("wait_for_agent", {{"agent_id", headless.json().at("agent_id")}, {"timeout_secs", 60}}, 90s);
    ASSERT_FALSE(waited.is_error) << waited.text;
    // The control character comes back unchanged in the summary, so it was neither refused nor
    // stripped on the way.
    EXPECT_EQ(waited.json().at("result").at("summary"), "done: \x03 as data");
}

TEST_F(SpawnAgentTool, ServerExitsAtEndOfInputWhileAHeadlessRunGoesOn) {
    create_session("work");
    // The delay is two minutes, far longer than the five seconds allowed for the exit below, so a
    // server that waited for its run would be caught.
    auto child = start_server({{"FAKE_CLAUDE_SCENARIO", "slow"}, {"FAKE_CLAUDE_DELAY_MS", "120000"}});
    ToolReply spawned = call(*child, "spawn_agent", {{"prompt", "take your time"}, {"session_name", "work"}});
    ASSERT_FALSE(spawned.is_error) << spawned.text;
    // Closing its standard input is how the server learns that its client is gone; no signal is
    // sent.
    child->close_stdin();

    EXPECT_EQ(child->wait(5s), 0);
    EXPECT_FALSE(child->timed_out()) << "the server waited for the headless run";

    // The run started (its process id is on the record) and its process lives on.
    WorkspaceState state = ws().state();
    ASSERT_EQ(state.agents.size(), 1u);
    EXPECT_EQ(state.agents[0].status, AgentStatus(AgentStatus::Running));
    // The id is optional in the record; it has to be present before it is dereferenced and used
    // for the kill.
    ASSERT_TRUE(state.agents[0].pid);
    const pid_t pid = static_cast<pid_t>(*state.agents[0].pid);
    EXPECT_TRUE(!process_ended(pid));
    ::kill(pid, SIGKILL);
    // The run would otherwise outlive the test by up to two minutes, so it is killed and its end
    // is awaited.
    EXPECT_TRUE(eventually([&] { return process_ended(pid); }));
}

// The live processes of a process group.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    std::error_code ec;
    // The error_code forms end the scan on a failure instead of throwing in the middle of it.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        // isdigit is undefined for negative values, hence the unsigned char. The check also keeps
        // stoi away from names such as "self", on which it would throw.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        const pid_t pid = std::stoi(name);
        auto st = proc::read_stat(pid);
        // A process can go away between the listing and this read, so an empty result is skipped.
        // One that has ended but still has an entry is left out too.
        if (st && st->pgrp == group && !process_ended(pid)) out.push_back(pid);
    }
    return out;
}

// A headless run stopped through kill_agent or kill_session: the recorded
// process and its whole group end (in the shell form sh runs a bash script
// that runs the agent program as its child), and the records change as usual.
TEST_F(SpawnAgentTool, KillAgentAndKillSessionStopAHeadlessRunWithItsGroup) {
    const fs::path wrapper = write_agent_wrapper(scratch() / "agent-wrapper");
    struct Form {
        const char* label;
        std::string command;
        std::size_t members;  // at least
    };
    // The counts are lower bounds. In the shell form the bash script and the agent program are
    // certain; a shell may replace itself with the last command it runs, so sh is not counted.
    const std::vector<Form> forms = {
        {"program", fake_agent_path().string(), 1},
        {"shell form", "bash " + wrapper.string(), 2},
    };
    int n = 0;
    for (const auto& form : forms) {
        WorkspaceConfig cfg;
        cfg.session_command = form.command;
        ws().write_workspace_config(cfg);
        for (const bool by_session : {false, true}) {
            SCOPED_TRACE(std::string(form.label) + (by_session ? ", kill_session" : ", kill_agent"));
            // Each round has its own server and session: two forms times two ways of killing gives
            // k1 to k4.
            auto server = start_server({{"FAKE_CLAUDE_DELAY_MS", "120000"}});
            const std::string name = "k" + std::to_string(++n);
            ASSERT_FALSE(call(*server, "create_session", {{"name", name}}).is_error);
            // The session name makes the prompt unique, so the run of this round can be told apart
            // in the shared log of starts.
            const std::string prompt = "[scenario:slow] run " + name;
            ToolReply spawned = call(*server, "spawn_agent", {{"prompt", prompt}, {"session_name", name}});
            ASSERT_FALSE(spawned.is_error) << spawned.text;
            const std::string id = spawned.json().at("agent_id").get<std::string>();
            const Uuid uuid = *Uuid::parse(id);

            // The agent program runs (so its group is complete) and the run's id is recorded.
            pid_t pid = 0;
            // Both conditions are needed. The process id can be on record while the wrapper has
            // not yet started the agent, and a group listed at that moment would be missing a
            // member.
            ASSERT_TRUE(eventually([&] {
                bool started = false;
                for (const auto& f : fake().invocations())
                    started = started || (!f.argv.empty() && f.argv.back() == prompt);
                const Agent* a = nullptr;
                WorkspaceState st = ws().state();
                // The returned pointer is used only while st is alive, within this one call; what
                // is kept is the copied pid.
                a = st.find_agent_by_id(uuid);
                if (a && a->pid) pid = static_cast<pid_t>(*a->pid);
                return started && pid > 0;
            }));
            // The recorded process id doubles as the group id, which holds because the run leads
            // its own group. The members are listed before the kill, since afterwards there would
            // be nothing left to list.
            const std::vector<pid_t> members = group_members(pid);
            EXPECT_GE(members.size(), form.members);

            ToolReply killed = by_session ? call(*server, "kill_session", {{"name", name}, {"force", true}})
                                          : call(*server, "kill_agent", {{"agent_id", id}});
            ASSERT_FALSE(killed.is_error) << killed.text;
            // Each member is followed by its own id, so a child that outlived the recorded process
            // would be noticed.
            for (pid_t m : members) EXPECT_TRUE(eventually([&] { return process_ended(m); })) << m;

            WorkspaceState st = ws().state();
            const Agent* a = st.find_agent_by_id(uuid);
            // Killing the session removes its record and the agent's. Killing only the agent keeps
            // the record and marks it failed with a fixed text, so the pointer must be valid
            // before its status is read.
            if (by_session) {
                EXPECT_EQ(a, nullptr);
                EXPECT_EQ(st.find_session_by_name(name), nullptr);
            } else {
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->status, AgentStatus::failed("Killed via MCP"));
            }
        }
    }
}

// spawn_agent's interactive flag is strict.
class SpawnAgentFlag : public LiveWorkspace {};

TEST_F(SpawnAgentFlag, InteractiveOnlyForTheJsonValueTrue) {
    const Session work = create_session("work");
    // Waits for the session's own agent to start, so that an empty typed log at the end means
    // nothing was typed into a running program.
    ASSERT_TRUE(wait_for_pane_text(work.tmux_window, "Fake Claude Code"));

    // Anything but the JSON value true is a headless run: no pane, no typing.
    const std::vector<Json> not_true = {"true", 1, "yes", nullptr};
    for (const Json& flag : not_true) {
        // dump() puts the JSON form into the prompt: the text gives quiet "true" with its quotes,
        // the number gives quiet 1. Each run's summary can then be matched to its flag.
        ToolReply spawned =
            call("spawn_agent", {{"prompt", "quiet " + flag.dump()}, {"session_name", "work"}, {"interactive", flag}});
        ASSERT_FALSE(spawned.is_error) << flag.dump() << ": " << spawned.text;
        const std::string id = spawned.json().at("agent_id").get<std::string>();
        EXPECT_EQ(spawned.text, "{\n  \"agent_id\": \"" + id + "\"\n}");

        ToolReply status = call("get_agent_status", {{"agent_id", id}});
        ASSERT_FALSE(status.is_error) << status.text;
        // The mode is read before waiting, so it is checked on the record whether or not the run
        // has finished.
        EXPECT_EQ(status.json().at("mode"), "headless") << flag.dump();

        ToolReply waited = call("wait_for_agent", {{"agent_id", id}, {"timeout_secs", 60}}, 90s);
        ASSERT_FALSE(waited.is_error) << waited.text;
        EXPECT_EQ(waited.json().at("status"), "Completed") << flag.dump();
        EXPECT_EQ(waited.json().at("result").at("summary"), "done: quiet " + flag.dump());
    }

    WorkspaceState state = ws().state();
    // One agent per flag value is recorded; with none, the loop below would check nothing and
    // still pass.
    ASSERT_EQ(state.agents.size(), not_true.size());
    for (const Agent& a : state.agents) {
        EXPECT_EQ(a.mode, AgentMode::Headless) << a.prompt;
        EXPECT_FALSE(a.tmux_pane) << a.prompt;
    }
    auto panes = tmux_output({"list-panes", "-t", work.tmux_window, "-F", "#{pane_id}"});
    ASSERT_TRUE(panes);
    // tmux prints one line per pane, so a line break inside the output would mean a second pane.
    EXPECT_EQ(panes->find('\n'), std::string::npos) << "the window was split: " << *panes;
    EXPECT_TRUE(fake().typed().empty());
}

}  // namespace
}  // namespace skiv::test
