// Stand-in for the agent program, run by tests in its place.
//
// Every start appends {"argv":[...],"cwd":"..."} to $FAKE_CLAUDE_LOG.
//
// Interactive (no -p): a banner, then the prompt "❯ "; each typed line is
// answered with "received: <line>" and logged as {"typed":"<line>"}. A line
// holding "permission?" (or FAKE_CLAUDE_PERMISSION=1 at start) shows
// "Do you want to proceed? [Y/n]" until the next line. Ends on EOF or "/exit".
//
// -p --output-format stream-json: JSON lines of a scenario, chosen by a
// "[scenario:NAME]" marker in the prompt (the last argument) or by
// $FAKE_CLAUDE_SCENARIO: success (default), error_result, no_result,
// exit_code, killed, result_then_exit1, garbage, slow ($FAKE_CLAUDE_DELAY_MS),
// big_stderr, two_results, invalid_utf8, long_line.
//
// -p --output-format json: one result object.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* kDefaultSessionId = "6f1d3c2a-0b7e-4c1f-9a51-3e2d7c8b9a10";

// Renders bytes as a JSON string with its quotes. Control bytes are escaped, so a record always
// stays on one line; all other bytes pass through unchanged, which means that the result is valid
// UTF-8 only if the input was.
std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        // char may be signed. Without the cast, bytes from 0x80 up would be negative, pass the "<
        // 0x20" test and index the hex table out of range.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

// One write per record so concurrent fakes never interleave within a line.
void append_log(const std::string& line) {
    // Logging is optional: with the variable unset or empty, or a file that cannot be opened, the
    // program carries on and behaves the same on its output.
    const char* path = std::getenv("FAKE_CLAUDE_LOG");
    if (!path || !*path) return;
    // O_APPEND moves each write to the current end of the file, so several processes can share one
    // log without overwriting each other's records.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string rec = line + "\n";
    ssize_t ignored = ::write(fd, rec.data(), rec.size());
    (void)ignored;
    ::close(fd);
}

// Flushes after each line because stdout is fully buffered when it is a pipe. A reader then sees a
// line as soon as it is written, and a process that kills itself has already delivered its earlier
// lines.
void out_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// What the command line asked for. "all" leaves out the program name, and the prompt stays empty
// unless -p or --print was given.
struct Args {
    std::vector<std::string> all;
    bool print = false;
    std::string output_format;
    std::string session_id = kDefaultSessionId;
    std::string prompt;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) a.all.emplace_back(argv[i]);
    // Walks by index so that an option can consume the argument after it. An option that needs a
    // value but stands last is ignored, and if --resume and --session-id both appear the later one
    // sets the session id.
    for (std::size_t i = 0; i < a.all.size(); ++i) {
        const std::string& x = a.all[i];
        bool has_next = i + 1 < a.all.size();
        if (x == "-p" || x == "--print") a.print = true;
        else if (x == "--output-format" && has_next) a.output_format = a.all[++i];
        else if ((x == "--resume" || x == "--session-id") && has_next) a.session_id = a.all[++i];
    }
    // The prompt is whatever stands last, so callers must place it after all options.
    if (a.print && !a.all.empty()) a.prompt = a.all.back();
    return a;
}

// Logs the arguments as received, program name included, before they are interpreted. A test can
// thus check word boundaries and the working directory; if the directory can't be read, an empty
// string is logged.
void record_start(int argc, char** argv) {
    std::string rec = "{\"argv\":[";
    for (int i = 0; i < argc; ++i) {
        if (i) rec += ",";
        rec += quote(argv[i]);
    }
    rec += "],\"cwd\":";
    char buf[4096];
    rec += quote(::getcwd(buf, sizeof buf) ? buf : "");
    rec += "}";
    append_log(rec);
}

int interactive(const Args& a) {
    out_line("Fake Claude Code (session " + a.session_id + ")");
    out_line("Type a message, /exit to leave.");
    // The variable is tested for null first, because building a std::string from a null pointer is
    // undefined.
    bool asking = std::getenv("FAKE_CLAUDE_PERMISSION") && std::string(std::getenv("FAKE_CLAUDE_PERMISSION")) == "1";
    auto prompt = [&] {
        // The prompt has no line feed after it, as in a real terminal dialogue, so out_line can't
        // be used and the flush has to be done here. The lambda captures by reference and
        // therefore sees later changes to asking.
        std::fputs(asking ? "Do you want to proceed? [Y/n] " : "\xE2\x9D\xAF ", stdout);
        std::fflush(stdout);
    };
    prompt();
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Logged before the test for "/exit", so that the exit command itself also appears in the
        // log.
        append_log("{\"typed\":" + quote(line) + "}");
        if (line == "/exit") return 0;
        out_line("received: " + line);
        // Set anew for every line, so whatever is typed next answers the question unless it
        // contains "permission?" again.
        asking = line.find("permission?") != std::string::npos;
        prompt();
    }
    return 0;
}

// The last marker in the prompt wins over the environment. A marker without a closing bracket is
// ignored, and with no variable either the scenario is "success".
std::string scenario_of(const Args& a) {
    std::string_view p = a.prompt;
    auto at = p.rfind("[scenario:");
    if (at != std::string_view::npos) {
        auto end = p.find(']', at);
        // The marker's opening text is 10 bytes long. In "go [scenario:slow]" it starts at 3 and
        // the bracket is at 17, so 17 - 3 - 10 = 4 bytes from 13 on give "slow".
        if (end != std::string_view::npos) return std::string(p.substr(at + 10, end - at - 10));
    }
    const char* env = std::getenv("FAKE_CLAUDE_SCENARIO");
    return env && *env ? env : "success";
}

std::string init_line(const Args& a) {
    return "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":" + quote(a.session_id) +
           ",\"tools\":[\"Read\",\"Edit\"]}";
}

std::string assistant_line(std::string_view text) {
    return "{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":" +
           quote(text) +
           "},{\"type\":\"tool_use\",\"id\":\"tu_1\",\"name\":\"Read\",\"input\":{\"file_path\":\"README.md\"}}]}}";
}

std::string result_line(const Args& a, bool is_error, std::string_view subtype, std::uint64_t duration,
                        unsigned turns, std::string_view result) {
    return "{\"type\":\"result\",\"subtype\":" + quote(subtype) + ",\"is_error\":" + (is_error ? "true" : "false") +
           ",\"duration_ms\":" + std::to_string(duration) + ",\"num_turns\":" + std::to_string(turns) +
           ",\"result\":" + quote(result) + ",\"session_id\":" + quote(a.session_id) + "}";
}

std::string answer(const Args& a) { return "done: " + a.prompt; }

// Plays one scenario; the return value becomes the exit code of the process. Output and exit code
// vary independently, so a reader can be tested where the two disagree.
int stream_json(const Args& a) {
    const std::string s = scenario_of(a);
    const std::string ok_result = result_line(a, false, "success", 1234, 2, answer(a));

    if (s == "success") {
        out_line(init_line(a));
        out_line(assistant_line("Working on it"));
        out_line(ok_result);
        return 0;
    }
    if (s == "error_result") {
        out_line(init_line(a));
        out_line(result_line(a, true, "error_during_execution", 50, 1, "it went wrong"));
        return 0;
    }
    if (s == "no_result") {
        out_line(init_line(a));
        out_line(assistant_line("Working on it"));
        return 0;
    }
    if (s == "exit_code") {
        out_line(init_line(a));
        return 2;
    }
    // Dies by a signal after one complete line, so the parent sees a signal and not an exit code.
    // SIGKILL can't be caught, hence no cleanup runs.
    if (s == "killed") {
        out_line(init_line(a));
        ::signal(SIGKILL, SIG_DFL);
        ::kill(::getpid(), SIGKILL);
        return 0;
    }
    if (s == "result_then_exit1") {
        out_line(init_line(a));
        out_line(ok_result);
        return 1;
    }
    // Mixes valid records with lines a reader has to get over: plain text, blank lines, padding,
    // unknown types, broken JSON, a CR LF ending and a result whose turn count is negative. The
    // usable result comes near the end, with noise still after it.
    if (s == "garbage") {
        out_line("starting up...");
        out_line("");
        out_line("   ");
        out_line("  " + init_line(a) + "  ");
        out_line("{\"type\":\"mystery\",\"x\":1}");
        out_line("[1,2,3]");
        out_line("{\"type\":\"system\"}");
        out_line("{not json at all");
        std::fputs((assistant_line("Working on it") + "\r\n").c_str(), stdout);
        std::fflush(stdout);
        out_line("{\"type\":\"result\",\"num_turns\":-1}");
        out_line(ok_result);
        out_line("trailing noise");
        return 0;
    }
    if (s == "slow") {
        const char* env = std::getenv("FAKE_CLAUDE_DELAY_MS");
        // Waits before each of the three lines, so the default of 100 gives about 300 ms in total.
        // Text that isn't a number reads as 0, which means no wait.
        int delay = env ? std::atoi(env) : 100;
        for (const auto& line : {init_line(a), assistant_line("Working on it"), ok_result}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            out_line(line);
        }
        return 0;
    }
    if (s == "big_stderr") {
        out_line(init_line(a));
        // Writes 16 blocks of 64 KiB, 1 MiB in all, to stderr before the result. A parent that
        // reads only stdout would let the stderr pipe fill up, and the result would never arrive.
        std::string chunk(64 * 1024, 'e');
        for (int i = 0; i < 16; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        std::fflush(stderr);
        out_line(ok_result);
        return 0;
    }
    // The two results differ in error flag, duration, turns and text, so it is visible which one a
    // reader kept.
    if (s == "two_results") {
        out_line(init_line(a));
        out_line(result_line(a, true, "error_during_execution", 10, 1, "first"));
        out_line(result_line(a, false, "success", 20, 3, "second"));
        return 0;
    }
    if (s == "invalid_utf8") {
        out_line(init_line(a));
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and no continuation byte, so the
        // line is not valid UTF-8 although its JSON structure is intact.
        out_line("{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"bad \xC3\x28 byte\"}]}}");
        out_line(ok_result);
        return 0;
    }
    if (s == "long_line") {
        out_line(init_line(a));
        // At 200 KiB the line is larger than common read buffers, so a reader must join several
        // reads before it has a full line.
        out_line(assistant_line(std::string(200 * 1024, 'x')));
        out_line(result_line(a, false, "success", 1234, 2, std::string(20 * 1024, 'y')));
        return 0;
    }
    std::fprintf(stderr, "fake claude: unknown scenario %s\n", s.c_str());
    return 3;
}

}  // namespace

// The start is recorded before anything can return, so the log has an entry for every mode. The
// output format matters only with -p; a format other than the two JSON ones gives the answer as
// plain text.
int main(int argc, char** argv) {
    record_start(argc, argv);
    Args a = parse(argc, argv);
    if (!a.print) return interactive(a);
    if (a.output_format == "stream-json") return stream_json(a);
    if (a.output_format == "json") {
        // Written without a line feed, unlike the stream form, so a reader has to take end of
        // output as the end of the object.
        std::fputs(result_line(a, false, "success", 1234, 2, answer(a)).c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    out_line(answer(a));
    return 0;
}
