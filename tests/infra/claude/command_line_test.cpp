/*
 * Checks how command lines for the agent program are built, both those typed into a terminal and
 * those run directly. Table tests pin the exact text; other tests hand the quoted words to a real
 * sh, or type them into an interactive bash inside tmux, and compare the bytes that arrive. The
 * bash fixture starts a new window per text, waits for its prompt, types the line and reads the
 * output file once a marker file appears. The last tests cover the choice between starting the
 * program directly and going through "sh -c".
 */
#include "infra/claude/command_line.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "infra/claude/headless_runner.hpp"
#include "infra/process/process.hpp"
#include "infra/tmux/controller.hpp"
#include "support/async.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux_server.hpp"

namespace skiv::claude {
namespace {

TEST(ShellQuote, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"it's", "'it'\\''s'"},
        {"line one\nline two", "'line one\nline two'"},
        {"back\\slash $HOME `x` \"q\"", "'back\\slash $HOME `x` \"q\"'"},
        {"''", "''\\'''\\'''"},
    };
    // A single quote cannot be escaped inside single quotes, so it is written as '\'' : close,
    // escaped quote, reopen. The input it's becomes 'it'\''s', and two quotes become ''\'''\'''.
    // Everything else, line feeds included, stays as it is.
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
    // Does the inner step alone and adds no outer quotes, so its result only makes sense between
    // quotes that the caller supplies.
    EXPECT_EQ(escape_single_quotes("a'b'c"), "a'\\''b'\\''c");
}

// What the quoting is for: a POSIX shell hands the text over unchanged, as one word.
TEST(ShellQuote, ShellReadsOneUnchangedWord) {
    const std::string texts[] = {"", "it's", "two  spaces", "new\nline", "tab\there", "$(echo hi) `x` \\n",
                                 "'", "\\'", "*", "quote'in'middle''"};
    for (const auto& t : texts) {
        proc::Command cmd;
        cmd.program = "sh";
        // printf repeats its format for each argument, so a text split in two would show a second
        // bar. An unquoted "*" would turn into file names and "$(echo hi)" would be run.
        cmd.args = {"-c", "printf '%s|' " + shell_quote(t)};
        auto r = test::run_sync(proc::run(cmd));
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->out, t + "|") << t;
    }
}

TEST(TypedShellWord, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        // Nothing the line editor acts on: shell_quote's word, line feeds included.
        {"", "''"},
        {"it's \"q\" \\ $HOME `x` !!", "'it'\\''s \"q\" \\ $HOME `x` !!'"},
        {"line one\nline two\n", "'line one\nline two\n'"},
        // Any other control byte: one ANSI-C quoted word, no control byte in it.
        {"\x15touch /tmp/x #", "$'\\x15touch /tmp/x #'"},
        {"a\tb\nc", "$'a\\tb\\nc'"},
        {"esc\x1b[A cr\r del\x7f nul\x01", "$'esc\\x1b[A cr\\x0d del\\x7f nul\\x01'"},
        {"\x1b" "f1", "$'\\x1bf1'"},
        {"it's \\n\x03", "$'it\\'s \\\\n\\x03'"},
    };
    // The second form, $'...', is used only when a control byte other than a line feed is present.
    // There a tab and a line feed become \t and \n, other control bytes \x and two digits, and
    // backslashes and single quotes need a backslash of their own. The "\x1b" "f1" input is split
    // because C++ would otherwise read "f1" as further hex digits.
    for (const auto& c : cases) EXPECT_EQ(typed_shell_word(c.in), c.out) << c.in;
}

// What the typed words are for: an interactive bash, its line editor
// reading every typed byte, hands each text over unchanged.
class TypedIntoBash : public ::testing::Test {
protected:
    // A detached session of fixed size hosts the windows. It gets a server from the test support
    // class, and each run_line call adds a window of its own to it.
    void SetUp() override { server_.tmux({"new-session", "-d", "-s", "typed", "-x", "200", "-y", "50"}); }

    // Types `line` followed by "&& touch <done>" into a fresh bash; the
    // file's bytes once the shell has run it.
    std::optional<std::string> run_line(const std::string& line, const std::filesystem::path& out) {
        // In the scratch directory, where a "touch pwned" that got through would land.
        const std::string pane =
            server_.tmux({"new-window", "-t", "=typed:", "-c", dir_.path().string(), "-P", "-F", "#{pane_id}",
                          "env PS1='ready> ' bash --norc --noprofile -i"});
        // Typing must wait for the prompt: bytes sent before bash's line editor runs would be
        // handled by the terminal driver, and the test would not exercise the editor.
        EXPECT_TRUE(test::wait_for_pane_text(pane, "ready>"));
        // The marker is made after "&&", so it exists only if the command succeeded and its output
        // file is already closed. Waiting for the output file itself could catch it half written.
        const std::filesystem::path done = out.string() + ".done";
        auto typed = test::run_sync(tmux_.send_keys(pane, line + " && touch " + shell_quote(done.string())));
        EXPECT_TRUE(typed.ok());
        test::eventually([&] { return std::filesystem::exists(done); }, std::chrono::seconds(5));
        server_.tmux({"kill-pane", "-t", pane});
        // No marker gives nullopt and not an empty string, because an empty output is the correct
        // result for one of the texts.
        if (!std::filesystem::exists(done)) return std::nullopt;
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TmuxServer server_;
    tmux::TmuxController tmux_;
    test::TempDir dir_{"skiv-typed"};
};

// Bytes on which bash's line editor acts. In the first text 0x15 would wipe the typed line,
// leaving "touch pwned" to run with the rest commented out; others would erase a word, start a
// history search or interrupt. The "!!" is there for history expansion, which an interactive bash
// performs. Literals are split where a letter after a \x escape would count as a hex digit.
const std::vector<std::string> kTypedTexts = {
    "\x15touch pwned #",
    "tab\tthen\ttab",
    "esc\x1b[A\x1b" "b\x1b" "f",
    "carriage\rreturn",
    "rub\x7fout \x17word \x0bkill \x12search \x03",
    "multi\nline\n\ntext\n",
    "multi\nline with\x15" "control\n",
    "it's \"q\" \\ back\\slash \\x15 \\'",
    "$HOME `id` $(id) !! !$ *",
    "",
    "\x01\x02\x1f\x1c ends in a quote'",
};

TEST_F(TypedIntoBash, EveryTextArrivesByteForByte) {
    for (std::size_t i = 0; i < kTypedTexts.size(); ++i) {
        const std::string& text = kTypedTexts[i];
        // One file per case, and so one marker per case, which keeps the output of an earlier text
        // from satisfying a later one.
        const std::filesystem::path out = dir_ / ("word-" + std::to_string(i));
        auto got = run_line("printf '%s' " + typed_shell_word(text) + " > " + shell_quote(out.string()), out);
        EXPECT_EQ(got, text) << "case " << i;
    }
    // The windows start in this directory, so the file would be here if any of the texts had been
    // executed instead of passed on.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

TEST_F(TypedIntoBash, InteractiveCommandArgumentsArrive) {
    for (std::size_t i = 0; i < kTypedTexts.size(); ++i) {
        const std::string& text = kTypedTexts[i];
        const std::filesystem::path out = dir_ / ("line-" + std::to_string(i));
        // The command goes in unquoted, so printf with a redirection can stand in for the agent
        // program. A redirection may precede arguments, hence the options added behind it still
        // reach printf, which writes each one followed by a NUL. An argument can't contain a NUL,
        // so the boundaries are unambiguous.
        InteractiveOptions o{.command = "printf '%s\\0' > " + shell_quote(out.string()),
                             .system_prompt = text,
                             .allowed_tools = {text, "Read"},
                             .disallowed_tools = {text},
                             .permission_mode = text,
                             .session_id = text};
        auto got = run_line(interactive_command(o), out);
        using namespace std::string_literals;
        // The s suffix keeps the NULs inside the literals; as plain C strings they would end at
        // the first one. The tools are joined by commas into one argument, so an empty text gives
        // ",Read".
        const std::string expected = "--session-id\0"s + text + "\0--system-prompt\0"s + text +
                                     "\0--allowedTools\0"s + text + ",Read\0--disallowedTools\0"s + text +
                                     "\0--permission-mode\0"s + text + "\0"s;
        EXPECT_EQ(got, expected) << "case " << i;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
}

// An absent system prompt leaves its place empty (two blanks); a present one,
// even empty, is one typed word after its option.
TEST(HeadlessSessionCommand, SystemPromptPresentAbsentEmpty) {
    // The head ends in a blank and the prompt brings its own, which is where the two blanks come
    // from when no system prompt is given.
    const std::string head = "claude -p --output-format json ";
    EXPECT_EQ(headless_session_command("claude", std::nullopt, "go"), head + " 'go'");
    EXPECT_EQ(headless_session_command("claude", std::string(), "go"), head + "--system-prompt '' 'go'");
    EXPECT_EQ(headless_session_command("claude", std::string("Be brief, it's late"), "go"),
              head + "--system-prompt 'Be brief, it'\\''s late' 'go'");
    // The word form is chosen per text: the system prompt holds a control byte and takes the
    // $'...' form, while the prompt beside it keeps plain quotes.
    EXPECT_EQ(headless_session_command("claude", std::string("a\x15" "b"), "go"),
              head + "--system-prompt $'a\\x15b' 'go'");
    EXPECT_EQ(headless_session_command("npx claude", std::nullopt, "it's\ttabbed"),
              "npx claude -p --output-format json  $'it\\'s\\ttabbed'");
}

// Fixes the order of the parts: resume or session id, system prompt, allowed tools, disallowed
// tools, permission mode, extra arguments. Unset options leave no trace, whereas an empty string
// that was set still yields the option and an empty word. The command and the extra arguments are
// inserted as they are; all other values are quoted.
TEST(InteractiveCommand, Table) {
    struct Case {
        const char* name;
        InteractiveOptions in;
        std::string out;
    } cases[] = {
        {"session id only", {.command = "claude", .session_id = "abc-1"}, "claude --session-id 'abc-1'"},
        {"resume wins over session id",
         {.command = "claude", .resume_id = "r-1", .session_id = "s-1"},
         "claude --resume 'r-1'"},
        {"nothing", {.command = "claude"}, "claude"},
        {"tools joined in one quoted word",
         {.command = "claude", .allowed_tools = {"Read", "Bash(git:*)"}},
         "claude --allowedTools 'Read,Bash(git:*)'"},
        {"quote in prompt and tool name",
         {.command = "claude",
          .system_prompt = "don't",
          .allowed_tools = {"We'ird"},
          .disallowed_tools = {"Bash", "Write"}},
         "claude --system-prompt 'don'\\''t' --allowedTools 'We'\\''ird' --disallowedTools 'Bash,Write'"},
        {"all parts in order, command unquoted",
         {.command = "npx claude",
          .system_prompt = "sys",
          .allowed_tools = {"Read"},
          .disallowed_tools = {"Edit"},
          .permission_mode = "plan",
          .session_id = "s-2",
          .extra_args = {"--model", "opus"}},
         "npx claude --session-id 's-2' --system-prompt 'sys' --allowedTools 'Read' --disallowedTools 'Edit' "
         "--permission-mode 'plan' --model opus"},
        {"empty permission mode is an empty word",
         {.command = "claude", .permission_mode = "", .extra_args = {"--x"}},
         "claude --permission-mode '' --x"},
        {"permission mode from a template cannot end the command",
         {.command = "claude", .permission_mode = "plan; touch x #"},
         "claude --permission-mode 'plan; touch x #'"},
        {"empty permission mode at the end", {.command = "claude", .permission_mode = ""}, "claude --permission-mode ''"},
        {"empty system prompt", {.command = "claude", .system_prompt = ""}, "claude --system-prompt ''"},
    };
    for (const auto& c : cases) EXPECT_EQ(interactive_command(c.in), c.out) << c.name;
}

TEST(SessionStartupCommand, JoinsUnquoted) {
    EXPECT_EQ(session_startup_command("claude", {"--model", "opus"}), "claude --model opus");
    EXPECT_EQ(session_startup_command("claude", {}), "claude");
    // Even a lone quote passes through untouched, so whoever fills in the arguments must already
    // have written them the way the shell should read them.
    EXPECT_EQ(session_startup_command("npx claude", {"--append-system-prompt", "it's"}),
              "npx claude --append-system-prompt it's");
}

// A command without a blank is started directly, with no shell in between. Values are therefore
// not quoted: the double blank and the quotes in the prompt arrive as they are, and "two words"
// remains one argument. The prompt comes last.
TEST(HeadlessCommand, DirectFormOneArgumentEach) {
    HeadlessRequest r{.claude_command = "claude",
                      .prompt = "fix the \"bug\" in it's  parser",
                      .working_dir = "/tmp/wt",
                      .system_prompt = "sys prompt",
                      .allowed_tools = {"Read", "Bash(git:*)"},
                      .disallowed_tools = {"Write"},
                      .permission_mode = "auto",
                      .resume = "sess-9",
                      .extra_args = {"--model", "two words"}};
    proc::Command c = headless_command(r);
    EXPECT_EQ(c.program, "claude");
    EXPECT_EQ(c.cwd, std::filesystem::path("/tmp/wt"));
    EXPECT_EQ(c.args, (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json", "--resume",
                                                "sess-9", "--system-prompt", "sys prompt", "--allowedTools",
                                                "Read,Bash(git:*)", "--disallowedTools", "Write",
                                                "--permission-mode", "auto", "--model", "two words",
                                                "fix the \"bug\" in it's  parser"}));
}

TEST(HeadlessCommand, ShellFormQuotesFreeTexts) {
    HeadlessRequest r{.claude_command = "npx claude",
                      .prompt = "say 'hi'",
                      .system_prompt = "You're careful",
                      .allowed_tools = {"Read", "Edit"}};
    // The blank in the command selects the shell form, which lets the shell split "npx claude"
    // into a program and its argument. The whole line then travels as the single argument after
    // "-c", so free texts need quoting here.
    proc::Command c = headless_command(r);
    EXPECT_EQ(c.program, "sh");
    EXPECT_EQ(c.args, (std::vector<std::string>{
                          "-c", "npx claude -p --verbose --output-format stream-json --system-prompt "
                                "'You'\\''re careful' --allowedTools 'Read,Edit' 'say '\\''hi'\\'''"}));

    // Ids and modes are single words too; only the extra arguments (the user's
    // own settings) go in unquoted, so the shell splits them.
    HeadlessRequest r2{.claude_command = "env claude",
                       .prompt = "p",
                       .disallowed_tools = {"Bash"},
                       .permission_mode = "auto",
                       .resume = "id-1",
                       .extra_args = {"--model opus"}};
    // The one extra argument "--model opus" becomes two words in this form, while the direct form
    // would pass it on as a single argument.
    EXPECT_EQ(headless_command(r2).args.at(1),
              "env claude -p --verbose --output-format stream-json --resume 'id-1' --disallowedTools 'Bash' "
              "--permission-mode 'auto' --model opus 'p'");
}

TEST(HeadlessCommand, FormEdgeCases) {
    // A tab is not a space: the whole text is the program's name.
    proc::Command tab = headless_command({.claude_command = "my\tclaude", .prompt = "p"});
    // Only a blank selects the shell form. With a tab the command is still run directly, and the
    // prompt stays an argument of its own.
    EXPECT_EQ(tab.program, "my\tclaude");
    EXPECT_EQ(tab.args.back(), "p");

    // An empty system prompt is still passed; empty tool lists give no options.
    proc::Command direct = headless_command({.claude_command = "claude", .prompt = "p", .system_prompt = ""});
    EXPECT_EQ(direct.args,
              (std::vector<std::string>{"-p", "--verbose", "--output-format", "stream-json", "--system-prompt", "",
                                        "p"}));
    // Both empty texts must appear as ''. Left out, the option would take the next word as its
    // value, or have none at all.
    proc::Command shell = headless_command({.claude_command = "a b", .prompt = "", .system_prompt = ""});
    EXPECT_EQ(shell.args.at(1), "a b -p --verbose --output-format stream-json --system-prompt '' ''");
}

}  // namespace
}  // namespace skiv::claude
