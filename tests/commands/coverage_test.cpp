// End-to-end cases of the create, spawn and kill operations that need a
// particular workspace: agent templates, resumed agent sessions, headless
// session starts with a system prompt, an origin without a usual default
// branch, and multi-repository sessions whose repository list changed.

#include <algorithm>
#include <fstream>

#include "commands/kill/kill_session.hpp"
#include "commands/new/new_session.hpp"
#include "commands/spawn/spawn_agent.hpp"
#include "engine_fixture.hpp"
#include "infra/claude/json_output.hpp"
#include "support/log_capture.hpp"

namespace skiv::commands {
namespace {

using namespace skiv::test;
using Args = std::vector<std::string>;

// The first list is taken by value, so a caller's own list stays as it was and calls can be
// nested.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A copy, so it outlives the state it was found in.
std::optional<Agent> agent_of(const WorkspaceState& st, const std::string& id) {
    // Text that is not a hyphenated id gives nullopt, just as an unknown id does.
    auto uuid = Uuid::parse_hyphenated(id);
    const Agent* a = uuid ? st.find_agent_by_id(*uuid) : nullptr;
    return a ? std::optional<Agent>(*a) : std::nullopt;
}

// A template file in the workspace's own template directory.
void write_template(const TestWorkspace& ws, const std::string& name, const std::string& text) {
    // The file name without .md is what the cases pass as template_name.
    const fs::path dir = ws.root() / ".skiv" / "templates";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".md")) << text;
}

// Adds helpers that tie an operation to the fake agent start it caused. A test notes how many
// starts are recorded, runs the operation and waits for the number to rise, since a program
// launched through a pane's shell may be recorded only after the operation has returned.
class EngineCoverage : public EngineTest {
protected:
    // A real session: worktree, window, and the fake running in it.
    Session live_session(const TestWorkspace& ws, const MergedConfig& cfg, const std::string& name) {
        // Counted before the create, so that the wait below cannot be met by an earlier session's
        // start.
        const std::size_t before = agent_.invocations().size();
        new_session::Params p;
        p.name = name;
        Session out = must(run_sync(new_session::create(ws.root(), cfg, p)), "create");
        // Without this wait the start could be recorded after a test has taken its own count, and
        // would then pass for the start of the agent it spawns. It throws because a gtest ASSERT
        // cannot be used in a function that returns a value.
        if (!wait_until([&] { return agent_.invocations().size() == before + 1; }))
            throw std::runtime_error("the session's agent program never started");
        return out;
    }

    // The fake's start recorded in `cwd`, waited for; nullopt when none came.
    std::optional<FakeInvocation> invocation_in(const fs::path& cwd) {
        std::optional<FakeInvocation> found;
        // The wait's own result is dropped because found already tells the outcome. With several
        // starts in the same directory the last one listed wins.
        wait_until([&] {
            for (const auto& inv : agent_.invocations())
                if (inv.cwd == cwd.string()) found = inv;
            return found.has_value();
        });
        return found;
    }

    // The fake's newest start, once there are more than `before`.
    std::optional<FakeInvocation> invocation_after(std::size_t before) {
        // Callers run one spawn per count, so the last element is that spawn's start.
        if (!wait_until([&] { return agent_.invocations().size() > before; })) return std::nullopt;
        return agent_.invocations().back();
    }

    // Whole lines are compared, so a prompt that arrived with other text on its line is not found.
    static bool typed_contains(const FakeAgentEnv& agent, const std::string& line) {
        for (const auto& t : agent.typed())
            if (t == line) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------
// Spawning with a template

const std::string kPairBody = "Pair with me. Don't push `main` or run $(anything).";
// The semicolon would end the command in a shell that read this unquoted.
const std::string kBatchBody = "Work alone; report at the end.";
const std::string kQuietBody = "Say little.";

// The templates differ in what they leave out: pair sets everything, batch has no
// disallowed_tools, and quiet has neither mode nor permission_mode. The cases can thus see what
// takes the place of each gap.
void write_spawn_templates(const TestWorkspace& ws) {
    // Tool patterns with parentheses, blanks and globs: a shell reading them
    // unquoted would fail or expand them.
    write_template(ws, "pair",
                                   "+++\n"
                                   "description = \"pairing\"\n"
                                   "mode = \"interactive\"\n"
                                   "permission_mode = \"acceptEdits\"\n"
                                   "allowed_tools = [\"Read\", \"Bash(git log:*)\"]\n"
                                   "disallowed_tools = [\"Write\"]\n"
                                   "+++\n" +
                                       kPairBody + "\n");
    // The permission mode is one that differs from the auto expected without a setting, so the
    // cases can tell that the template's value was used.
    write_template(ws, "batch",
                                   "+++\n"
                                   "description = \"batch work\"\n"
                                   "mode = \"headless\"\n"
                                   "permission_mode = \"plan\"\n"
                                   "allowed_tools = [\"Grep\", \"Glob\"]\n"
                                   "+++\n" +
                                       kBatchBody + "\n");
    // With no mode given, the cases expect a headless agent unless the caller asks otherwise.
    write_template(ws, "quiet",
                                   "+++\n"
                                   "description = \"no permission mode\"\n"
                                   "disallowed_tools = [\"Bash(rm:*)\"]\n"
                                   "+++\n" +
                                       kQuietBody + "\n");
}

// Each case spawns one agent into the same session and checks it twice: in the saved agent record
// and in the arguments the fake was started with. The first shows what later operations will read,
// the second what the program was really told.
TEST_F(EngineCoverage, SpawnTakesModeNameToolsAndPermissionModeFromTheTemplate) {
    struct Case {
        const char* label;
        const char* tpl;
        bool interactive;
        std::optional<std::string> name;
        std::optional<std::string> system_prompt;
        // From here on the fields are the expected outcome; those above are what the spawn is
        // given.
        AgentMode mode;
        std::string agent_name;
        // Empty when an explicit system prompt displaces the template's. The template still
        // supplies the agent's name and tool lists then, as the last case shows with quiet and
        // Bash(rm:*).
        std::optional<std::string> recorded_template;
        std::string recorded_prompt;
        Args options;  // what follows the session option (interactive) or the output format (headless)
    };
    // An agent is interactive when either side asks for it: pair is so without the caller's
    // asking, and batch becomes so when asked although it says headless. The options are compared
    // in order, with system prompt, allowed tools, disallowed tools and permission mode last.
    const std::vector<Case> cases = {
        {"interactive template, interactive not asked", "pair", false, std::nullopt, std::nullopt,
         AgentMode::Interactive, "pair", "pair", kPairBody,
         {"--system-prompt", kPairBody, "--allowedTools", "Read,Bash(git log:*)", "--disallowedTools", "Write",
          "--permission-mode", "acceptEdits"}},
        {"headless template, interactive asked", "batch", true, "lead", std::nullopt, AgentMode::Interactive, "lead",
         "batch", kBatchBody,
         {"--system-prompt", kBatchBody, "--allowedTools", "Grep,Glob", "--permission-mode", "plan"}},
        {"headless template", "batch", false, std::nullopt, std::nullopt, AgentMode::Headless, "batch", "batch",
         kBatchBody, {"--system-prompt", kBatchBody, "--allowedTools", "Grep,Glob", "--permission-mode", "plan"}},
        {"template without permission mode", "quiet", false, std::nullopt, std::nullopt, AgentMode::Headless, "quiet",
         "quiet", kQuietBody,
         {"--system-prompt", kQuietBody, "--disallowedTools", "Bash(rm:*)", "--permission-mode", "auto"}},
        {"explicit system prompt wins", "quiet", false, std::nullopt, "Mine, 'all' mine", AgentMode::Headless,
         "quiet", std::nullopt, "Mine, 'all' mine",
         {"--system-prompt", "Mine, 'all' mine", "--disallowedTools", "Bash(rm:*)", "--permission-mode", "auto"}},
    };

    auto ws = single("app");
    write_spawn_templates(ws);
    const MergedConfig cfg = config_of(ws);
    // The spawns join this session by its name, so it has to exist before the first case.
    Session s = live_session(ws, cfg, "feat");

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The number makes each prompt unique, so a prompt typed for an earlier case cannot
        // satisfy typed_contains in a later one.
        const std::string prompt = "task " + std::to_string(++n);
        const std::size_t before = agent_.invocations().size();
        spawn::SpawnParams p;
        p.prompt = prompt;
        p.session_name = "feat";
        p.template_name = c.tpl;
        p.interactive = c.interactive;
        p.name = c.name;
        p.system_prompt = c.system_prompt;
        // Runs a headless agent's detached run to its end as well.
        auto id = run_sync(spawn::execute(cfg, ws.root(), p));
        ASSERT_TRUE(id.ok()) << id.error().text();

        auto a = agent_of(ws.state(), *id);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->mode, c.mode);
        EXPECT_EQ(a->name, c.agent_name);
        EXPECT_EQ(a->template_name, c.recorded_template);
        EXPECT_EQ(a->system_prompt, c.recorded_prompt);

        auto inv = invocation_after(before);
        ASSERT_TRUE(inv);
        // The agent has to run in the session's worktree, not in the workspace root that the spawn
        // was called with.
        EXPECT_EQ(inv->cwd, s.worktree_path.string());
        // Chosen by the resulting mode and not by c.interactive, because the pair case ends up
        // interactive without asking for it.
        if (c.mode == AgentMode::Interactive) {
            // The command line went through the pane's shell.
            ASSERT_TRUE(a->claude_session_id);
            EXPECT_EQ(inv->args(), concat({"--session-id", *a->claude_session_id}, c.options));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Running));
            // An interactive agent has its prompt typed in rather than passed as an argument,
            // which is why the list above lacks it and why it must be waited for.
            EXPECT_TRUE(wait_until([&] { return typed_contains(agent_, prompt); })) << "prompt never typed";
        } else {
            // A headless agent gets the prompt as its last argument. Its run is over when execute
            // returns, so the status can be checked without a wait.
            EXPECT_EQ(inv->args(),
                      concat(concat({"-p", "--verbose", "--output-format", "stream-json"}, c.options), {prompt}));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
            EXPECT_FALSE(a->claude_session_id);
            EXPECT_FALSE(a->tmux_pane);
        }
    }
}

// An unknown template has to be refused before the spawn has any effect. The state text, the
// panes, the number of starts and the agents directory are each compared to show that neither mode
// leaves a trace.
TEST_F(EngineCoverage, SpawnWithAnUnknownTemplateChangesNothing) {
    auto ws = single("app");
    write_spawn_templates(ws);
    const MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "feat");
    const std::string before = ws.state_text();
    const auto panes_before = all_panes();
    // live_session has already waited for its own start, so a higher count at the end could only
    // come from a refused spawn.
    const std::size_t starts = agent_.invocations().size();

    for (bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "interactive" : "headless");
        spawn::SpawnParams p;
        p.prompt = "never run";
        p.session_name = "feat";
        p.template_name = "x";
        p.interactive = interactive;
        auto id = run_sync(spawn::execute(cfg, ws.root(), p));
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().kind(), SkivError::Kind::Template);
        EXPECT_EQ(id.error().refusal(), SkivError::Refusal::InvalidInput);
        EXPECT_EQ(id.error().text(), "Template error: Template 'x' not found");
        EXPECT_EQ(ws.state_text(), before);
        EXPECT_EQ(all_panes(), panes_before);
    }
    EXPECT_EQ(agent_.invocations().size(), starts);
    // Neither the session's start nor the refused spawns may create this directory.
    EXPECT_FALSE(fs::exists(ws.store().agents_dir()));
}

// ---------------------------------------------------------------------------
// Spawning with resume

TEST_F(EngineCoverage, SpawnWithResumeContinuesTheGivenAgentSession) {
    struct Case {
        const char* label;
        bool interactive;
        std::string resume;
    };
    // The value is passed on as plain text without a check that it is an id, so the last case
    // expects success too.
    const std::vector<Case> cases = {
        {"interactive", true, "0b4c6a1e-2f3d-4e5a-8b7c-9d0e1f2a3b4c"},
        {"headless", false, "5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9"},
        // Typed into a shell: must arrive as one argument, unexpanded.
        {"interactive, id a shell would read", true, "it's $(touch pwned)"},
    };

    auto ws = single("app");
    const MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "feat");

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string prompt = "carry on " + std::to_string(++n);
        const std::size_t before = agent_.invocations().size();
        spawn::SpawnParams p;
        p.prompt = prompt;
        p.session_name = "feat";
        // No template is named, so neither a system prompt nor tool lists may show up in the
        // arguments below.
        p.resume = c.resume;
        p.interactive = c.interactive;
        auto id = run_sync(spawn::execute(cfg, ws.root(), p));
        ASSERT_TRUE(id.ok()) << id.error().text();
        auto a = agent_of(ws.state(), *id);
        ASSERT_TRUE(a);
        auto inv = invocation_after(before);
        ASSERT_TRUE(inv);

        if (c.interactive) {
            // The record takes over the given id, whereas an interactive agent started afresh is
            // launched with --session-id.
            EXPECT_EQ(a->claude_session_id, c.resume);
            // The list is complete: an interactive resume carries no permission mode, while the
            // headless one below still gets auto.
            EXPECT_EQ(inv->args(), (Args{"--resume", c.resume}));
            ASSERT_TRUE(a->tmux_pane);
            EXPECT_TRUE(wait_for_pane_text(*a->tmux_pane, "(session " + c.resume + ")"));
            EXPECT_TRUE(wait_until([&] { return typed_contains(agent_, prompt); })) << "prompt never typed";
        } else {
            // The given id is not recorded for a headless agent; it shows only in the arguments
            // and in the output file.
            EXPECT_FALSE(a->claude_session_id);
            EXPECT_EQ(inv->args(), (Args{"-p", "--verbose", "--output-format", "stream-json", "--resume", c.resume,
                                         "--permission-mode", "auto", prompt}));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
            // The program continued the given session, so its result names it.
            claude::ClaudeJsonOutput expected;
            // The output file is compared as a whole with this value printed by to_pretty_json, so
            // a field left at its default here is expected at its default there as well.
            expected.subtype = "success";
            expected.duration_ms = 1234;
            expected.num_turns = 2;
            expected.result = "done: " + prompt;
            expected.session_id = c.resume;
            EXPECT_EQ(read_file(a->output_file), claude::to_pretty_json(expected));
        }
    }
    // A shell that expanded the third id would have run touch and left a file in its current
    // directory. The worktree and the workspace root are the two directories looked at.
    EXPECT_FALSE(fs::exists(s.worktree_path / "pwned"));
    EXPECT_FALSE(fs::exists(ws.root() / "pwned"));
}

// ---------------------------------------------------------------------------
// Headless session start with a system prompt

TEST_F(EngineCoverage, HeadlessCreateTakesTheSystemPromptFromTheTemplateUnlessGiven) {
    // Each case checks one start from three sides: the arguments the fake received, the command
    // line shown in the pane, and the session as returned and saved.
    struct Case {
        const char* label;
        std::optional<std::string> tpl;
        std::optional<std::string> system_prompt;
        std::string prompt;
        // Pins the quoting itself, which args cannot show because the shell has removed it by the
        // time the program starts.
        std::string typed;  // the command line after the program
        Args args;
    };
    const std::string body = "Work alone; don't ask.";
    // Values are put in single quotes, and an apostrophe inside closes the quotes, adds an escaped
    // one and opens them again: don't is typed as 'don'\''t'. In the last case the two blanks
    // before the prompt are what remains where the system prompt option would stand.
    const std::vector<Case> cases = {
        {"from the template", "solo", std::nullopt, "tidy 'docs'",
         " -p --output-format json --system-prompt 'Work alone; don'\\''t ask.' 'tidy '\\''docs'\\'''",
         {"-p", "--output-format", "json", "--system-prompt", body, "tidy 'docs'"}},
        {"given one wins", "solo", "Be 'terse'", "go",
         " -p --output-format json --system-prompt 'Be '\\''terse'\\''' 'go'",
         {"-p", "--output-format", "json", "--system-prompt", "Be 'terse'", "go"}},
        {"missing template ignored", "nope", std::nullopt, "go on",
         " -p --output-format json  'go on'", {"-p", "--output-format", "json", "go on"}},
    };

    auto ws = single("app");
    write_template(ws, "solo", "+++\ndescription = \"solo\"\nmode = \"headless\"\n+++\n" + body + "\n");
    const MergedConfig cfg = config_of(ws);

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        new_session::Params p;
        // A new name per case gives each session its own worktree, by which invocation_in tells
        // the starts apart.
        p.name = "h" + std::to_string(++n);
        p.headless = true;
        // A name without a template file is not refused here, unlike in a spawn: the create
        // succeeds, passes no system prompt and still records the name.
        p.template_name = c.tpl;
        p.system_prompt = c.system_prompt;
        p.prompt = c.prompt;
        auto out = run_sync(new_session::create(ws.root(), cfg, p));
        ASSERT_TRUE(out.ok()) << out.error().text();
        const Session s = *out;

        auto inv = invocation_in(s.worktree_path);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->args(), c.args);
        // The fake's answer appears below the command line, so once it is there the capture that
        // follows holds the command line too.
        ASSERT_TRUE(wait_for_pane_text(s.tmux_window, "done: " + c.prompt));
        // The -J option joins wrapped lines; without it a command longer than the pane is wide
        // would be split and the search would miss it.
        auto screen = server_.tmux({"capture-pane", "-p", "-J", "-t", s.tmux_window});
        EXPECT_NE(screen.find(fake_agent_path().string() + c.typed), std::string::npos) << screen;

        // The template is recorded as asked; a prompt taken from it is not.
        EXPECT_EQ(s.template_name, c.tpl);
        EXPECT_EQ(s.system_prompt_override, c.system_prompt);
        EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
        const WorkspaceState st = ws.state();
        // The pointer leads into st, so the state is held in a variable and not used as a
        // temporary.
        const Session* saved = st.find_session_by_name(p.name);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, s);
    }
    // A headless create runs the program as the session's own and registers no agent for it.
    EXPECT_TRUE(ws.state().agents.empty());
}

// ---------------------------------------------------------------------------
// Creating with a base: the default branch is not consulted

TEST_F(EngineCoverage, CreateWithABaseNeedsNoUsualDefaultBranch) {
    struct Case {
        const char* label;
        bool keep_remote;  // origin renamed to trunk, or no remote at all
        std::string base;
    };
    const std::vector<Case> cases = {
        {"origin has only trunk", true, "origin/trunk"},
        {"no origin at all", false, "main"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case alters its remote for good, so it gets a workspace of its own.
        auto ws = single("app" + std::to_string(++n));
        const fs::path root = ws.root();
        std::string expected_tip;
        if (c.keep_remote) {
            const fs::path origin = git_ok(root, {"remote", "get-url", "origin"});
            // Renaming the branch in origin leaves the old origin/main in the clone. The pruning
            // fetch drops that ref and brings in origin/trunk.
            git_ok(origin, {"branch", "-m", "main", "trunk"});
            git_ok(root, {"fetch", "-q", "--prune", "origin"});
            (void)git_run(root, {"remote", "set-head", "origin", "-d"});
            // Created only by the operation's own fetch.
            expected_tip = sandbox_.advance_origin(root, "trunk");
        } else {
            // Removing the remote also deletes its tracking refs, which leaves local main as the
            // base.
            git_ok(root, {"remote", "remove", "origin"});
            expected_tip = git_ok(root, {"rev-parse", "main"});
        }
        // If either ref had survived the setup, a create that consulted the default branch would
        // pass unnoticed, so their absence is asserted first.
        for (const char* ref : {"refs/remotes/origin/main", "refs/remotes/origin/master"})
            ASSERT_NE(git_run(root, {"rev-parse", "--verify", "-q", ref}).code, 0) << ref;
        const MergedConfig cfg = config_of(ws);

        // Without a base the missing default branch makes git refuse, and nothing is left.
        const auto entries = sandbox_entries();
        auto failed = run_sync(new_session::execute("nobase", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, root, cfg, false));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind(), SkivError::Kind::Git) << failed.error().text();
        EXPECT_EQ(sandbox_entries(), entries);
        EXPECT_EQ(branches(root), std::set<std::string>{"main"});

        // Set up only after the refused create, so that its messages do not enter the count below.
        LogCapture log;
        new_session::Params p;
        p.name = "based";
        p.base = c.base;
        auto out = run_sync(new_session::create(root, cfg, p));
        ASSERT_TRUE(out.ok()) << out.error().text();
        const Session s = *out;
        // The base only supplies the starting commit: the worktree is on a new branch, and its
        // HEAD equals the base's tip.
        EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/based");
        EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "HEAD"}), expected_tip);
        EXPECT_EQ(worktrees(root), (std::vector<fs::path>{root, s.worktree_path}));
        // A failed fetch does not stop the create. Without origin it is logged once and the local
        // base is used; with origin the message must not appear.
        EXPECT_EQ(log.with_message("git fetch origin failed, continuing with local state").size(),
                  c.keep_remote ? 0u : 1u);
        EXPECT_EQ(ws.state().sessions, std::vector<Session>{s});
    }
}

// ---------------------------------------------------------------------------
// Killing a multi-repository session

TEST_F(EngineCoverage, KillOfAMultiRepoSessionRemovesEveryWorktreeAndTheSessionRoot) {
    int n = 0;
    // The worktrees and the session root must go in both rounds; delete_branch decides only about
    // the branches, and only in repositories the workspace still lists.
    for (bool delete_branch : {true, false}) {
        SCOPED_TRACE(delete_branch ? "branches deleted" : "branches kept");
        auto ws = multi("shop" + std::to_string(++n), {"api", "old", "web"});
        const MergedConfig cfg = config_of(ws);
        Session s = live_session(ws, cfg, "cart");
        ASSERT_EQ(s.repo_worktrees.size(), 3u);
        const fs::path old_repo = ws.root() / "old";
        const fs::path old_worktree = s.repo_worktrees.at("old");
        // An untracked file shows that the directory goes with whatever it holds, although git is
        // not asked to remove this worktree.
        std::ofstream(old_worktree / "scratch.txt") << "left over\n";
        // The workspace no longer lists "old", though the session still maps it.
        {
            // Only the workspace's list is edited and the sessions are saved back as they were, so
            // the kill meets a worktree that it cannot match to a repository.
            auto st = ws.state();
            std::erase_if(st.workspace.repos, [](const RepoInfo& r) { return r.name == "old"; });
            ws.save(st);
        }

        LogCapture log;
        auto r = run_sync(kill::execute("cart", /*force=*/true, delete_branch, ws.root()));
        ASSERT_TRUE(r.ok()) << r.error().text();

        EXPECT_FALSE(fs::exists(s.worktree_path));
        EXPECT_FALSE(fs::exists(old_worktree));
        // In the listed repositories git itself has let go of the worktree, so only the main
        // checkout is left in its list.
        for (const char* name : {"api", "web"}) {
            const fs::path repo = ws.root() / name;
            EXPECT_EQ(worktrees(repo), std::vector<fs::path>{repo}) << name;
            const std::set<std::string> expected =
                delete_branch ? std::set<std::string>{"main"} : std::set<std::string>{"main", "feat/cart"};
            EXPECT_EQ(branches(repo), expected) << name;
        }
        // git in the unlisted repository was not told: its branch and stale entry stay.
        EXPECT_EQ(branches(old_repo), (std::set<std::string>{"main", "feat/cart"}));
        EXPECT_EQ(worktrees(old_repo), (std::vector<fs::path>{old_repo, old_worktree}));

        auto skipped = log.with_message("repo not found in workspace, skipping worktree removal");
        // Asserted rather than expected, because the lines below read the first element.
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].level, log::Level::Warn);
        EXPECT_EQ(skipped[0].target, "skiv::commands::kill");
        EXPECT_EQ(skipped[0].field("repo"), "old");
        // Collected in a set, so the test does not depend on the order in which the repositories
        // are handled.
        std::set<std::string> removed;
        for (const auto& e : log.with_message("repo worktree removed")) removed.insert(e.field("repo"));
        EXPECT_EQ(removed, (std::set<std::string>{"api", "web"}));
        auto root_removed = log.with_message("session root removed");
        ASSERT_EQ(root_removed.size(), 1u);
        // For a multi-repository session worktree_path is the session root, while the single
        // worktrees are found through repo_worktrees.
        EXPECT_EQ(root_removed[0].field("path"), s.worktree_path.string());

        const auto names = window_names(ws.tmux_session());
        // The session's window carried its name, so no window called cart may be left in the
        // workspace's tmux session.
        EXPECT_EQ(std::find(names.begin(), names.end(), "cart"), names.end());
        EXPECT_TRUE(ws.state().sessions.empty());
    }
}

}  // namespace
}  // namespace skiv::commands
