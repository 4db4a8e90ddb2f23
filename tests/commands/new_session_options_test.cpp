// Creating a session with the options that change how it starts: a headless
// start whose system prompt comes from a template unless given, and a base
// that spares the lookup of a usual default branch.

#include <algorithm>
#include <fstream>

#include "commands/new/new_session.hpp"
#include "engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace skiv::commands {
namespace {

using namespace skiv::test;
using Args = std::vector<std::string>;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class CreateOptions : public EngineTest {};

// ---------------------------------------------------------------------------
// Headless session start with a system prompt

TEST_F(CreateOptions, HeadlessCreateTakesTheSystemPromptFromTheTemplateUnlessGiven) {
    // Each case states the command twice: typed is the quoted text that the shell in the pane
    // reads, args is what the agent program receives once the shell has taken the quotes away.
    struct Case {
        const char* label;
        std::optional<std::string> tpl;
        std::optional<std::string> system_prompt;
        std::string prompt;
        std::string typed;  // the command line after the program
        Args args;
    };
    const std::string body = "Work alone; don't ask.";
    // Inside single quotes a quote is written by closing the string, adding an escaped quote and
    // opening it again, so tidy 'docs' is typed as 'tidy '\''docs'\'''. The last case has two
    // spaces after json because the place of the system prompt option stays empty; the shell drops
    // the gap, so args holds no empty element.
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
    // The body is stored with a newline at its end, while the expected argument has none.
    write_template(ws, "solo", "+++\ndescription = \"solo\"\nmode = \"headless\"\n+++\n" + body + "\n");
    const MergedConfig cfg = config_of(ws);

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        new_session::Params p;
        // The sessions pile up in one workspace, where a name already in use is refused, so each
        // case needs a new one: h1, h2, h3.
        p.name = "h" + std::to_string(++n);
        p.headless = true;
        p.template_name = c.tpl;
        p.system_prompt = c.system_prompt;
        p.prompt = c.prompt;
        auto out = run_sync(new_session::create(ws.root(), cfg, p));
        ASSERT_TRUE(out.ok()) << out.error().text();
        const Session s = *out;

        // Looked up by worktree, because earlier cases have started the agent program too.
        auto inv = invocation_in(s.worktree_path);
        ASSERT_TRUE(inv);
        EXPECT_EQ(inv->args(), c.args);
        // Once the answer shows, the typed line is in the pane as well. The capture joins wrapped
        // lines (-J); without that, a command longer than the pane is wide would be broken up and
        // not be found.
        ASSERT_TRUE(wait_for_pane_text(s.tmux_window, "done: " + c.prompt));
        auto screen = server_.tmux({"capture-pane", "-p", "-J", "-t", s.tmux_window});
        EXPECT_NE(screen.find(fake_agent_path().string() + c.typed), std::string::npos) << screen;

        // The template is recorded as asked; a prompt taken from it is not.
        EXPECT_EQ(s.template_name, c.tpl);
        EXPECT_EQ(s.system_prompt_override, c.system_prompt);
        EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
        const WorkspaceState st = ws.state();
        const Session* saved = st.find_session_by_name(p.name);
        ASSERT_TRUE(saved);
        EXPECT_EQ(*saved, s);
    }
    // A headless start leaves no agent record, in any of the cases.
    EXPECT_TRUE(ws.state().agents.empty());
}

// ---------------------------------------------------------------------------
// Creating with a base: the default branch is not consulted

TEST_F(CreateOptions, CreateWithABaseNeedsNoUsualDefaultBranch) {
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
        // Each case changes its origin for good, so each gets a workspace of its own.
        auto ws = single("app" + std::to_string(++n));
        const fs::path root = ws.root();
        std::string expected_tip;
        if (c.keep_remote) {
            const fs::path origin = git_ok(root, {"remote", "get-url", "origin"});
            git_ok(origin, {"branch", "-m", "main", "trunk"});
            // Pruning drops origin/main, which would otherwise outlive the rename. The remote's
            // recorded HEAD is removed next, with the result ignored since that ref may not exist.
            git_ok(root, {"fetch", "-q", "--prune", "origin"});
            (void)git_run(root, {"remote", "set-head", "origin", "-d"});
            // Created only by the operation's own fetch.
            expected_tip = sandbox_.advance_origin(root, "trunk");
        } else {
            git_ok(root, {"remote", "remove", "origin"});
            expected_tip = git_ok(root, {"rev-parse", "main"});
        }
        // Checks the precondition: if either ref still resolved, the refusal below would prove
        // nothing.
        for (const char* ref : {"refs/remotes/origin/main", "refs/remotes/origin/master"})
            ASSERT_NE(git_run(root, {"rev-parse", "--verify", "-q", ref}).code, 0) << ref;
        const MergedConfig cfg = config_of(ws);

        // Without a base the missing default branch makes git refuse, and nothing is left.
        const auto entries = sandbox_entries();
        // The five empty values are branch, base, template, system prompt and prompt, in that
        // order.
        auto failed = run_sync(new_session::execute("nobase", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt, root, cfg, false));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().kind(), SkivError::Kind::Git) << failed.error().text();
        EXPECT_EQ(sandbox_entries(), entries);
        EXPECT_EQ(branches(root), std::set<std::string>{"main"});

        // Opened after the refused attempt, so that only what the next creation logs is counted.
        LogCapture log;
        new_session::Params p;
        p.name = "based";
        p.base = c.base;
        auto out = run_sync(new_session::create(root, cfg, p));
        ASSERT_TRUE(out.ok()) << out.error().text();
        const Session s = *out;
        EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/based");
        // With an origin, this tip was made there after the last fetch above, so the base has to
        // be resolved after fetching, not before.
        EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "HEAD"}), expected_tip);
        EXPECT_EQ(worktrees(root), (std::vector<fs::path>{root, s.worktree_path}));
        // Without a remote the fetch fails, but that is only logged and the base is taken from the
        // local main.
        EXPECT_EQ(log.with_message("git fetch origin failed, continuing with local state").size(),
                  c.keep_remote ? 0u : 1u);
        EXPECT_EQ(ws.state().sessions, std::vector<Session>{s});
    }
}

}  // namespace
}  // namespace skiv::commands
