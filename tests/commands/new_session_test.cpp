/*
 * Drives session creation against git repositories in a sandbox, a tmux server and a fake agent
 * program, then compares worktrees, branches, windows, saved state and agent invocations with what
 * is expected. The CreateSession fixture wraps two entry points: create takes a parameter struct
 * and gives back the session, execute takes the values one by one and gives back only success or
 * an error. Tests where nothing may remain take a snapshot of the sandbox and the state file
 * before the call and compare afterwards, so that order matters. Two helpers provoke trouble: a
 * listener that never answers a fetch, and a PATH that offers git but not tmux.
 */
#include "commands/new/new_session.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "commands/kill/kill_session.hpp"
#include "engine_fixture.hpp"
#include "support/log_capture.hpp"

namespace skiv::commands::new_session {
namespace {

using namespace skiv::test;

Params named(std::string name) {
    Params p;
    p.name = std::move(name);
    return p;
}

// Helpers here differ in how they treat failure: made is for creations that must succeed,
// create_in and execute_in hand the result back for the test to judge.
class CreateSession : public EngineTest {
protected:
    Result<Session> create_in(const TestWorkspace& ws, const MergedConfig& cfg, Params p) {
        return run_sync(create(ws.root(), cfg, std::move(p)));
    }
    // The desktop's form: refusals come back as errors.
    Result<void> execute_in(const TestWorkspace& ws, const MergedConfig& cfg, Params p) {
        // The struct is taken apart field by field, and fetch_time_limit has no place in this
        // argument list: a test that sets it has to go through create_in.
        return run_sync(execute(p.name, p.branch, p.base, p.template_name, p.system_prompt, p.prompt, ws.root(), cfg,
                                p.headless));
    }
    Session made(const TestWorkspace& ws, const MergedConfig& cfg, Params p) {
        return must(create_in(ws, cfg, std::move(p)), "create");
    }
    // tmux allows several windows of the same name, so every match is returned and the caller can
    // tell one from two. The result is empty when none matches.
    std::vector<WindowInfo> windows_named(const std::string& session, const std::string& name) {
        std::vector<WindowInfo> out;
        for (const auto& w : windows(session))
            if (w.name == name) out.push_back(w);
        return out;
    }
};

TEST_F(CreateSession, SingleRepoGetsWorktreeBranchWindowAndAgent) {
    auto ws = single("app");
    GlobalConfig global;
    global.session_command_args = {"--model", "opus"};
    ws.write_global_config(global);
    // A new worktree holds only committed files, so these uncommitted ones can appear there only
    // by being copied. Each temporary stream is closed at the end of its statement, so the files
    // are complete before the creation starts.
    std::ofstream(ws.root() / ".env") << "TOKEN=1\n";
    std::ofstream(ws.root() / ".env.local") << "LOCAL=1\n";
    const MergedConfig cfg = config_of(ws);
    // Makes sure the arguments survived the way through the config file; otherwise a wrong
    // invocation further down could not be told from a config that was never read.
    ASSERT_EQ(cfg.global.session_command_args, global.session_command_args);

    Params p = named("login-fix");
    p.template_name = "reviewer";
    p.system_prompt = "be brief";
    // Headless is left off, so this text must not reach the agent program; the exact argument list
    // below shows that it does not.
    p.prompt = "ignored when interactive";
    Session s = made(ws, cfg, p);

    // The worktree sits beside the repository, on the new branch from origin's default branch.
    EXPECT_EQ(s.worktree_path.parent_path(), ws.root().parent_path());
    EXPECT_TRUE(std::regex_match(s.worktree_path.filename().string(), std::regex("app-skiv-[0-9a-f]{8}")))
        << s.worktree_path;
    EXPECT_EQ(worktrees(ws.root()), (std::vector<fs::path>{ws.root(), s.worktree_path}));
    EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/login-fix");
    EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "HEAD"}), git_ok(ws.root(), {"rev-parse", "origin/main"}));
    EXPECT_EQ(read_file(s.worktree_path / ".env"), "TOKEN=1\n");
    EXPECT_EQ(read_file(s.worktree_path / ".env.local"), "LOCAL=1\n");

    // One window of that name whose id is the recorded one, with renaming off.
    auto wins = windows_named(ws.tmux_session(), "login-fix");
    ASSERT_EQ(wins.size(), 1u);
    EXPECT_EQ(wins[0].id, s.tmux_window);
    // With automatic-rename on, tmux would name the window after the running command, and with
    // allow-rename on, a program could change the name by an escape sequence. Either would break
    // finding the window by the session's name.
    EXPECT_EQ(server_.tmux({"show-options", "-w", "-v", "-t", s.tmux_window, "automatic-rename"}), "off");
    EXPECT_EQ(server_.tmux({"show-options", "-w", "-v", "-t", s.tmux_window, "allow-rename"}), "off");

    // The agent program was started in the worktree with the global arguments.
    ASSERT_TRUE(eventually([&] { return !agent_.invocations().empty(); }));
    auto inv = agent_.invocations();
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].args(), (std::vector<std::string>{"--model", "opus"}));
    EXPECT_EQ(inv[0].cwd, s.worktree_path.string());

    auto st = ws.state();
    ASSERT_EQ(st.sessions.size(), 1u);
    EXPECT_EQ(st.sessions[0], s);
    EXPECT_EQ(s.name, "login-fix");
    EXPECT_EQ(s.status, SessionStatus(SessionStatus::Active));
    EXPECT_EQ(s.branch, "feat/login-fix");
    EXPECT_EQ(s.template_name, "reviewer");
    EXPECT_EQ(s.system_prompt_override, "be brief");
    // With a single repository worktree_path is itself the worktree, and the map by repository
    // stays empty.
    EXPECT_TRUE(s.repo_worktrees.empty());
    EXPECT_TRUE(s.agents.empty());
    EXPECT_FALSE(s.is_main);
    EXPECT_FALSE(s.claude_session_id);
    // A new session gets one instant for both times, so they are equal, not merely close.
    EXPECT_EQ(s.created_at, s.updated_at);
}

TEST_F(CreateSession, MultiRepoGetsASessionRootWithOneWorktreePerRepo) {
    auto ws = multi("shop", {"api", "web"});
    std::ofstream(ws.root() / "api" / ".env") << "API=1\n";
    const MergedConfig cfg = config_of(ws);
    Session s = made(ws, cfg, named("cart"));

    EXPECT_EQ(s.worktree_path.parent_path(), ws.root().parent_path());
    EXPECT_TRUE(std::regex_match(s.worktree_path.filename().string(), std::regex("shop-skiv-[0-9a-f]{8}")))
        << s.worktree_path;
    // The session root is a directory that holds the worktrees, not a worktree itself; each
    // repository's worktree sits in it under the repository's name.
    EXPECT_EQ(s.repo_worktrees,
              (std::map<std::string, fs::path>{{"api", s.worktree_path / "api"}, {"web", s.worktree_path / "web"}}));
    for (const auto& [name, path] : s.repo_worktrees) {
        EXPECT_EQ(worktrees(ws.root() / name), (std::vector<fs::path>{ws.root() / name, path}));
        EXPECT_EQ(git_ok(path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/cart");
    }
    EXPECT_EQ(read_file(s.worktree_path / "api" / ".env"), "API=1\n");
    // A repository without the file is no error, and no empty file is made for it.
    EXPECT_FALSE(fs::exists(s.worktree_path / "web" / ".env"));
    ASSERT_TRUE(eventually([&] { return !agent_.invocations().empty(); }));
    // The agent starts in the session root, from where it can reach the worktrees of both
    // repositories.
    EXPECT_EQ(agent_.invocations()[0].cwd, s.worktree_path.string());
    EXPECT_EQ(ws.state().sessions, std::vector<Session>{s});

    // Killing it with its branches takes every worktree and the session root away.
    auto killed = run_sync(kill::execute("cart", /*force=*/true, /*delete_branch=*/true, ws.root()));
    ASSERT_TRUE(killed.ok()) << killed.error().text();
    EXPECT_FALSE(fs::exists(s.worktree_path));
    for (const auto& name : {"api", "web"}) {
        EXPECT_EQ(worktrees(ws.root() / name), std::vector<fs::path>{ws.root() / name});
        EXPECT_EQ(branches(ws.root() / name), std::set<std::string>{"main"});
    }
    EXPECT_TRUE(windows_named(ws.tmux_session(), "cart").empty());
    EXPECT_TRUE(ws.state().sessions.empty());
}

TEST_F(CreateSession, MultiRepoGoesOnWithTheReposThatSucceeded) {
    auto ws = multi("shop", {"api", "web"});
    // In web the branch is already checked out elsewhere, so neither way of adding a worktree works there.
    const fs::path elsewhere = sandbox_.root() / "web-elsewhere";
    git_ok(ws.root() / "web", {"worktree", "add", "-q", "-b", "feat/cart", elsewhere.string()});
    LogCapture log;
    Session s = made(ws, config_of(ws), named("cart"));

    // The repository that failed is left out of the map, not listed with an empty path, so the map
    // names just the worktrees that exist.
    EXPECT_EQ(s.repo_worktrees, (std::map<std::string, fs::path>{{"api", s.worktree_path / "api"}}));
    EXPECT_TRUE(fs::is_directory(s.worktree_path / "api"));
    EXPECT_FALSE(fs::exists(s.worktree_path / "web"));
    EXPECT_EQ(worktrees(ws.root() / "web"), (std::vector<fs::path>{ws.root() / "web", elsewhere}));
    // Two kinds of log entry are expected: one summary with the counts, and one entry for each
    // repository that failed. With api made and web refused that is 1 and 1.
    auto mixed = log.with_message("some repo worktrees failed");
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed[0].field("succeeded"), "1");
    EXPECT_EQ(mixed[0].field("failed"), "1");
    auto failed = log.with_message("failed to create worktree");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("repo"), "web");
    EXPECT_EQ(ws.state().sessions, std::vector<Session>{s});
}

TEST_F(CreateSession, MultiRepoWithoutAnyWorktreeFailsAndLeavesNothing) {
    auto ws = multi("shop", {"api", "web"});
    // Taken before the call, so that anything it leaves in the sandbox or the state file shows up
    // as a difference.
    const auto entries = sandbox_entries();
    const auto state_before = ws.state_text();
    Params p = named("cart");
    // The base resolves in neither repository, so both worktrees fail; one success would have been
    // enough for the creation to go on.
    p.base = "no-such-base";
    auto r = execute_in(ws, config_of(ws), p);

    ASSERT_FALSE(r.ok());
    const std::string text = r.error().text();
    EXPECT_EQ(r.error().kind(), SkivError::Kind::Git);
    // The message gathers the failures of both repositories as "api: ...; web: ...". git's own
    // words are not compared, only the frame around them.
    EXPECT_TRUE(text.starts_with("Git error: Failed to create worktrees in any repo: ")) << text;
    EXPECT_NE(text.find("api: "), std::string::npos) << text;
    EXPECT_NE(text.find("; "), std::string::npos) << text;
    EXPECT_NE(text.find("web: "), std::string::npos) << text;
    EXPECT_EQ(sandbox_entries(), entries);  // no session root left behind
    for (const auto& repo : ws.repos()) {
        EXPECT_EQ(branches(repo), std::set<std::string>{"main"});
        EXPECT_EQ(worktrees(repo), std::vector<fs::path>{repo});
    }
    // The call gives up before a tmux session for the workspace exists.
    EXPECT_FALSE(has_tmux_session(ws.tmux_session()));
    EXPECT_EQ(ws.state_text(), state_before);
}

// A port on the loopback interface whose connections the kernel accepts and
// nobody ever answers: an origin that would hold a fetch for good.
class SilentListener {
public:
    // The address starts out zeroed, so the port asked for is 0 and the kernel picks a free one;
    // getsockname then reads back which. Accept is not called anywhere, since the kernel completes
    // connections up to the backlog by itself.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                               ::listen(fd_, 16) == 0 &&
                               ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // is noted here and the test runs on.
        EXPECT_TRUE(listening) << "no loopback listener";
        port_ = ntohs(addr.sin_port);
    }
    // Goes through close, which does nothing the second time, so a test may close the listener
    // early.
    ~SilentListener() { close(); }
    // A copy would share the descriptor, and both objects would close it.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // With git's own protocol the client connects, sends its request and waits for a reply, which
    // is where it hangs.
    std::string url(const std::string& repo) const { return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo; }
    // Resets the connections waiting on it.
    void close() {
        // The descriptor is set to -1 after closing, so that a later call cannot close a number
        // the process has since given to something else.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(CreateSession, AnOriginThatNeverAnswersCountsAsAFailedFetch) {
    struct Case {
        const char* name;
        bool multi_repo;
    } cases[] = {{"single", false}, {"multi", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the running creation, so it outlives it, and made anew for each case,
        // since a closed listener cannot be used again.
        SilentListener origin;
        auto ws = c.multi_repo ? multi("shop", {"api", "web"}) : single("app");
        const std::vector<fs::path> repos = c.multi_repo ? ws.repos() : std::vector<fs::path>{ws.root()};
        std::map<fs::path, std::string> tips;
        for (const fs::path& repo : repos) {
            git_ok(repo, {"remote", "set-url", "origin", origin.url(repo.filename().string())});
            // Changing the URL leaves the remote-tracking refs alone, so origin/main still names
            // the last commit fetched. That is the commit the new worktree must start from.
            tips[repo] = git_ok(repo, {"rev-parse", "origin/main"});
        }
        LogCapture log;
        Params p = named("offline");
        // Short, so that the test does not have to sit through the usual limit. The warning
        // checked below quotes this number, so the two have to change together.
        p.fetch_time_limit = std::chrono::milliseconds(300);
        const MergedConfig cfg = config_of(ws);
        // Runs on a thread of its own so that the wait for it can be bounded. The lambda captures
        // by reference, which holds because get below waits for the end before any of those locals
        // goes away.
        auto running = std::async(std::launch::async, [&] { return create_in(ws, cfg, p); });
        const bool finished = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(finished) << "the creation still waits for origin";
        // Without this, get would block for as long as git waits, and the test would hang instead
        // of failing.
        if (!finished) origin.close();  // git's connection is reset, so the test can end
        Result<Session> created = running.get();
        ASSERT_TRUE(created.ok()) << created.error().text();

        // Made from what the repositories already held.
        for (const auto& [repo, tip] : tips) {
            const fs::path tree = c.multi_repo ? created->worktree_path / repo.filename() : created->worktree_path;
            EXPECT_EQ(git_ok(tree, {"rev-parse", "HEAD"}), tip) << repo;
        }
        auto warned = log.with_message("git fetch origin failed, continuing with local state");
        // Each repository fetches for itself: one warning for the single one, two for api and web.
        ASSERT_EQ(warned.size(), repos.size());
        for (const auto& w : warned) EXPECT_NE(w.field("stderr").find("did not finish within 300 ms"), std::string::npos);
        EXPECT_EQ(ws.state().sessions, std::vector<Session>{*created});
    }
}

TEST_F(CreateSession, ExistingBranchIsCheckedOutAsItIs) {
    auto ws = single("app");
    // Read before origin moves on; feat/old is then created at this same commit.
    const std::string old_tip = git_ok(ws.root(), {"rev-parse", "main"});
    git_ok(ws.root(), {"branch", "feat/old"});
    // Origin moves on, so a branch made afresh from it would point elsewhere.
    sandbox_.advance_origin(ws.root(), "main");

    Session s = made(ws, config_of(ws), named("old"));
    EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat/old");
    EXPECT_EQ(git_ok(s.worktree_path, {"rev-parse", "HEAD"}), old_tip);
    // Confirms that origin/main did move. If it still equalled the old tip, the check of HEAD
    // above would pass for a freshly made branch too.
    EXPECT_NE(git_ok(ws.root(), {"rev-parse", "origin/main"}), old_tip);
    EXPECT_EQ(ws.state().sessions, std::vector<Session>{s});
}

TEST_F(CreateSession, HeadlessStartTypesTheJsonCommandLine) {
    auto ws = single("app");
    Params p = named("quick");
    p.headless = true;
    p.prompt = "it's done";
    Session s = made(ws, config_of(ws), p);

    // The fake prints its result in the window.
    ASSERT_TRUE(wait_for_pane_text(s.tmux_window, "done: it's done"));
    auto screen = server_.tmux({"capture-pane", "-p", "-t", s.tmux_window});
    // The quote in the prompt is closed, escaped and reopened, so it's done is typed as 'it'\''s
    // done'. The two spaces after json surround the unused place of the system prompt.
    EXPECT_NE(screen.find(fake_agent_path().string() + " -p --output-format json  'it'\\''s done'"), std::string::npos)
        << screen;
    auto inv = agent_.invocations();
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].args(), (std::vector<std::string>{"-p", "--output-format", "json", "it's done"}));
    EXPECT_EQ(inv[0].cwd, s.worktree_path.string());

    auto st = ws.state();
    ASSERT_EQ(st.sessions.size(), 1u);
    // The session stays active although its headless run has printed its result, and that run is
    // not listed as an agent.
    EXPECT_EQ(st.sessions[0].status, SessionStatus(SessionStatus::Active));
    EXPECT_TRUE(st.agents.empty());
}

struct RefusalCase {
    const char* label;
    Params params;
    // The whole message, compared for equality, so a change of wording has to be made here too.
    std::string text;
};

TEST_F(CreateSession, RefusedRequestsCreateNothing) {
    auto ws = single("app");
    {
        // The name is taken by a saved record alone. No window @99 is made, so the later check
        // that no tmux session exists still holds in every case.
        auto st = ws.state();
        st.sessions.push_back(Session::create("taken", "feat/taken", ws.root(), "@99"));
        ws.save(st);
    }
    // Starts from valid parameters and lets the case spoil one thing, so each refusal has a single
    // cause. The change is a generic parameter because every lambda has its own type.
    auto with = [](std::string name, auto change) {
        Params p = named(std::move(name));
        change(p);
        return p;
    };
    // The colon is what tmux puts between session and window in a target. The message for control
    // characters leaves the name out, unlike the one for the colon. "two words" passes as a
    // session name and is refused only as a branch, once it has become feat/two words.
    const std::vector<RefusalCase> cases = {
        {"empty name", named(""), "Invalid session name: it must not be empty"},
        {"colon", named("a:b"), "Invalid session name 'a:b': it must not contain ':'"},
        {"control character", named("a\tb"), "Invalid session name: it must not contain control characters"},
        {"branch like an option", with("x", [](Params& p) { p.branch = "-D"; }), "Git error: Invalid branch name '-D'"},
        {"branch like a long option", with("x", [](Params& p) { p.branch = "--orphan"; }),
         "Git error: Invalid branch name '--orphan'"},
        {"name making a bad branch", named("two words"), "Git error: Invalid branch name 'feat/two words'"},
        {"base like an option", with("x", [](Params& p) { p.base = "--upload-pack=touch pwned"; }),
         "Git error: Invalid base '--upload-pack=touch pwned'"},
        {"headless without prompt", with("x", [](Params& p) { p.headless = true; }),
         "--prompt is required in headless mode"},
        {"name in use", named("taken"), "Session 'taken' already exists. Use a different name."},
    };
    const auto entries = sandbox_entries();
    const auto state_before = ws.state_text();
    const MergedConfig cfg = config_of(ws);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = execute_in(ws, cfg, c.params);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.text);
        // Marks the error as a request turned down before any work; a failure part-way carries
        // None instead, as the last test checks.
        EXPECT_NE(r.error().refusal(), SkivError::Refusal::None);
        EXPECT_EQ(sandbox_entries(), entries);
        EXPECT_EQ(branches(ws.root()), std::set<std::string>{"main"});
        EXPECT_EQ(worktrees(ws.root()), std::vector<fs::path>{ws.root()});
        EXPECT_FALSE(has_tmux_session(ws.tmux_session()));
        EXPECT_EQ(ws.state_text(), state_before);
    }
    // git takes the value of --upload-pack as a program to run, so a base passed on as an option
    // could leave this file in the directory git ran in.
    EXPECT_FALSE(fs::exists(sandbox_.root() / "pwned"));
    EXPECT_FALSE(fs::exists(ws.root() / "pwned"));
    EXPECT_TRUE(agent_.records().empty());
}

// A directory whose only program is git, so every tmux step fails to start.
fs::path git_only_bin(const fs::path& dir) {
    fs::create_directories(dir);
    std::string path = std::getenv("PATH");
    std::size_t start = 0;
    // The comparison includes the size so that the last entry, even an empty one, is still looked
    // at. For "/a:/b", of length 5, start goes 0, 3, 6: the entries /a and /b are tried, and 6
    // ends the loop. If no entry has git, the directory stays empty.
    while (start <= path.size()) {  // the first git on PATH
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        fs::path candidate = fs::path(path.substr(start, end - start)) / "git";
        if (::access(candidate.c_str(), X_OK) == 0) {
            fs::create_symlink(candidate, dir / "git");
            break;
        }
        start = end + 1;
    }
    return dir;
}

TEST_F(CreateSession, LaterFailureTakesDownWhatTheCallMade) {
    struct Case {
        const char* label;
        bool multi_repo;
        bool branch_existed;
    };
    const std::vector<Case> cases = {
        {"single repo, new branch", false, false},
        {"single repo, existing branch", false, true},
        {"multi repo, new branch", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only the chosen branch of the conditional runs, so n grows by one per case, giving app1,
        // app2 and shop3. The bin directory below uses the same number.
        auto ws = c.multi_repo ? multi("shop" + std::to_string(++n), {"api", "web"}) : single("app" + std::to_string(++n));
        if (c.branch_existed)
            for (const auto& repo : ws.repos()) git_ok(repo, {"branch", "feat/doomed"});
        const MergedConfig cfg = config_of(ws);
        const auto entries = sandbox_entries();
        const auto state_before = ws.state_text();
        std::map<fs::path, std::set<std::string>> branches_before;
        // Taken after feat/doomed was added where the case wants it, so the comparison at the end
        // expects an earlier branch to be kept and a new one to be gone.
        for (const auto& repo : ws.repos()) branches_before[repo] = branches(repo);

        // Only a starting value, needed because the result is assigned inside the inner block and
        // read after it.
        Result<void> r = ok();
        {
            // The narrowed PATH lasts for the inner block only, since the checks after it may need
            // the usual programs again. The search for git runs before the variable changes, as
            // the argument is evaluated first. With git at hand the worktrees can be made, and the
            // failure comes at the first tmux step.
            ScopedEnv path("PATH", git_only_bin(scratch_.path() / ("bin" + std::to_string(n))).string());
            r = execute_in(ws, cfg, named("doomed"));
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), SkivError::Kind::Io) << r.error().text();
        EXPECT_EQ(r.error().refusal(), SkivError::Refusal::None);  // a failure part-way, not a refusal
        EXPECT_EQ(sandbox_entries(), entries);
        for (const auto& repo : ws.repos()) {
            EXPECT_EQ(worktrees(repo), std::vector<fs::path>{repo});
            EXPECT_EQ(branches(repo), branches_before[repo]);  // made ones gone, earlier ones kept
        }
        EXPECT_EQ(ws.state_text(), state_before);
    }
}

}  // namespace
}  // namespace skiv::commands::new_session
