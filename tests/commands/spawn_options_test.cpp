// Spawning an agent with the options that come from elsewhere: an agent
// template (mode, name, tools, permission mode, system prompt) and an agent
// program session to resume.

#include <algorithm>
#include <fstream>

#include "commands/new/new_session.hpp"
#include "commands/spawn/spawn_agent.hpp"
#include "engine_fixture.hpp"
#include "infra/claude/json_output.hpp"
#include "support/log_capture.hpp"

namespace skiv::commands {
namespace {

using namespace skiv::test;
using Args = std::vector<std::string>;

// Takes `a` by value, so the caller's list stays untouched while `b` is appended to the copy.
// Order matters, because the tests compare the result with the agent's whole argument list,
// element by element.
Args concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SpawnOptions : public EngineTest {};

// ---------------------------------------------------------------------------
// Spawning with a template

const std::string kPairBody = "Pair with me. Don't push `main` or run $(anything).";
const std::string kBatchBody = "Work alone; report at the end.";
const std::string kQuietBody = "Say little.";

// The case table below depends on which keys each template sets and which it leaves out. Each body
// is written with a trailing newline, while the cases expect the prompt without it, so the newline
// must not reach the agent record or the command line.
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
    // There is no `disallowed_tools` key here, so the expected options must lack
    // `--disallowedTools` altogether instead of carrying it with an empty value.
    write_template(ws, "batch",
                                   "+++\n"
                                   "description = \"batch work\"\n"
                                   "mode = \"headless\"\n"
                                   "permission_mode = \"plan\"\n"
                                   "allowed_tools = [\"Grep\", \"Glob\"]\n"
                                   "+++\n" +
                                       kBatchBody + "\n");
    // With neither `mode` nor `permission_mode` set, this template brings out the fallbacks: the
    // cases expect a headless agent and `--permission-mode auto`.
    write_template(ws, "quiet",
                                   "+++\n"
                                   "description = \"no permission mode\"\n"
                                   "disallowed_tools = [\"Bash(rm:*)\"]\n"
                                   "+++\n" +
                                       kQuietBody + "\n");
}

TEST_F(SpawnOptions, SpawnTakesModeNameToolsAndPermissionModeFromTheTemplate) {
    struct Case {
        const char* label;
        const char* tpl;
        // What the caller asks for, which is not the final mode. Interactive wins from either
        // side: "pair" with false here still becomes interactive through its template, and "batch"
        // with true becomes interactive although its template says headless.
        bool interactive;
        // When empty, the agent is expected to take the template's name; "lead" in the second case
        // replaces "batch".
        std::optional<std::string> name;
        std::optional<std::string> system_prompt;
        AgentMode mode;
        std::string agent_name;
        // Empty when an explicit system prompt replaces the template's body: the agent then no
        // longer records the template, although the template's tool rules still reach the command
        // line.
        std::optional<std::string> recorded_template;
        std::string recorded_prompt;
        Args options;  // what follows the session option (interactive) or the output format (headless)
    };
    // Each tool list becomes one argument joined by commas, so `["Read", "Bash(git log:*)"]`
    // arrives as `Read,Bash(git log:*)`. The options keep a fixed order: system prompt, allowed
    // tools, disallowed tools, permission mode.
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
    // All cases spawn into this one session, so agents and invocations pile up from case to case.
    // The checks therefore look up the agent by its returned id and the invocation by its
    // position.
    Session s = live_session(ws, cfg, "feat");

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The number makes each prompt different, so text typed for an earlier case cannot satisfy
        // this case's check.
        const std::string prompt = "task " + std::to_string(++n);
        // Must be read before the spawn: `invocation_after` uses this count to find the start that
        // belongs to this case and not an earlier one.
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
        EXPECT_EQ(inv->cwd, s.worktree_path.string());
        if (c.mode == AgentMode::Interactive) {
            // The command line went through the pane's shell.
            ASSERT_TRUE(a->claude_session_id);
            // The session id is not known in advance, so the expected value comes from the agent
            // record; this also ties the record to the id the program was really given. The prompt
            // is absent from the arguments because it is typed into the pane afterwards, hence the
            // polling below.
            EXPECT_EQ(inv->args(), concat({"--session-id", *a->claude_session_id}, c.options));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Running));
            EXPECT_TRUE(eventually([&] { return typed_contains(agent_, prompt); })) << "prompt never typed";
        } else {
            // A headless agent gets its prompt as the last argument, after all the options, and
            // nothing is typed.
            EXPECT_EQ(inv->args(),
                      concat(concat({"-p", "--verbose", "--output-format", "stream-json"}, c.options), {prompt}));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
            EXPECT_FALSE(a->claude_session_id);
            EXPECT_FALSE(a->tmux_pane);
        }
    }
}

TEST_F(SpawnOptions, SpawnWithAnUnknownTemplateChangesNothing) {
    auto ws = single("app");
    write_spawn_templates(ws);
    const MergedConfig cfg = config_of(ws);
    Session s = live_session(ws, cfg, "feat");
    // The whole state file is kept as text, so a change to any field, not just to the agents,
    // would show up.
    const std::string before = ws.state_text();
    const auto panes_before = all_panes();
    const std::size_t starts = agent_.invocations().size();

    // Both modes must fail in the same way, before a pane is opened or the agent program is
    // started.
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
    // Counted once after the loop, against the number taken before it, so a start in either mode
    // would be caught.
    EXPECT_EQ(agent_.invocations().size(), starts);
    // No spawn in this test succeeds, so the directory must not exist at all, not merely be empty.
    EXPECT_FALSE(fs::exists(ws.store().agents_dir()));
}

// ---------------------------------------------------------------------------
// Spawning with resume

TEST_F(SpawnOptions, SpawnWithResumeContinuesTheGivenAgentSession) {
    struct Case {
        const char* label;
        bool interactive;
        std::string resume;
    };
    // The last id holds a lone single quote as well as a command substitution, so simply wrapping
    // it in single quotes would not be enough to carry it through the shell.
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
        p.resume = c.resume;
        p.interactive = c.interactive;
        auto id = run_sync(spawn::execute(cfg, ws.root(), p));
        ASSERT_TRUE(id.ok()) << id.error().text();
        auto a = agent_of(ws.state(), *id);
        ASSERT_TRUE(a);
        auto inv = invocation_after(before);
        ASSERT_TRUE(inv);

        if (c.interactive) {
            // A resumed interactive agent records the id it was given, and `--resume` takes the
            // place of `--session-id`. With no template there are no further options, not even a
            // permission mode, whereas the headless run below gets `auto`.
            EXPECT_EQ(a->claude_session_id, c.resume);
            EXPECT_EQ(inv->args(), (Args{"--resume", c.resume}));
            ASSERT_TRUE(a->tmux_pane);
            // Waits until the program itself shows the id in the pane, which proves that it
            // arrived with the quote and `$(...)` intact.
            EXPECT_TRUE(wait_for_pane_text(*a->tmux_pane, "(session " + c.resume + ")"));
            EXPECT_TRUE(eventually([&] { return typed_contains(agent_, prompt); })) << "prompt never typed";
        } else {
            // The given id is passed to the program but not stored on a headless agent's record,
            // just as for a headless spawn without resume.
            EXPECT_FALSE(a->claude_session_id);
            EXPECT_EQ(inv->args(), (Args{"-p", "--verbose", "--output-format", "stream-json", "--resume", c.resume,
                                         "--permission-mode", "auto", prompt}));
            EXPECT_EQ(a->status, AgentStatus(AgentStatus::Completed));
            // The program continued the given session, so its result names it.
            claude::ClaudeJsonOutput expected;
            // The output file is compared as text with this object's JSON form, so each field set
            // here has to match exactly, and fields left at their defaults count too.
            expected.subtype = "success";
            expected.duration_ms = 1234;
            expected.num_turns = 2;
            expected.result = "done: " + prompt;
            expected.session_id = c.resume;
            EXPECT_EQ(read_file(a->output_file), claude::to_pretty_json(expected));
        }
    }
    // Had a shell expanded `$(touch pwned)`, the file would land in that shell's working
    // directory, so both the worktree and the workspace root are checked. This comes after the
    // loop, once every case has run.
    EXPECT_FALSE(fs::exists(s.worktree_path / "pwned"));
    EXPECT_FALSE(fs::exists(ws.root() / "pwned"));
}

}  // namespace
}  // namespace skiv::commands
