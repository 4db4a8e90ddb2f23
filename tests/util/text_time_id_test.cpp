/*
 * Checks small helpers against exact outputs: time stamps, UUIDs, UTF-8 and line handling, JSON
 * writing and escaping, and log filtering. Where a reader exists the output is also read back, so
 * a time or a script literal must return the value it came from. The logging tests work on one
 * process-wide sink: install() sets it together with a filter and uninstall() removes it, which
 * has to happen before the locals the sink captured are gone.
 */
#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/instant.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace skiv {
namespace {

TEST(Instant, WritesTheShortestExactFraction) {
    const std::int64_t noon = 1700049600LL * 1000000000LL;  // 2023-11-15T12:00:00Z
    // Fractions take three, six or nine digits, the fewest that lose nothing: 250000000 ns gives
    // .250 and 1000 ns gives .000001. The last case carries a whole second into the seconds field.
    struct Case {
        std::int64_t add_ns;
        std::string z;
    } cases[] = {
        {0, "2023-11-15T12:00:00Z"},
        {250000000, "2023-11-15T12:00:00.250Z"},
        {1000, "2023-11-15T12:00:00.000001Z"},
        {1, "2023-11-15T12:00:00.000000001Z"},
        {1500000000, "2023-11-15T12:00:01.500Z"},
    };
    for (const auto& c : cases) {
        Instant i = Instant::from_unix_nanos(noon + c.add_ns);
        EXPECT_EQ(i.to_rfc3339_z(), c.z);
        EXPECT_EQ(Instant::parse(c.z), i);
    }
    EXPECT_EQ(Instant::from_unix_nanos(noon + 1500000000).to_rfc3339_offset(), "2023-11-15T12:00:01.500+00:00");
}

TEST(Instant, EveryFourDigitYearRoundTrips) {
    // Beyond the years 1678-2261 that 64-bit nanoseconds can hold.
    for (const char* t : {"0001-01-01T00:00:00Z", "1600-02-29T23:59:59.999999999Z", "2300-01-01T00:00:00Z",
                          "9999-12-31T23:59:59.000001Z"}) {
        auto i = Instant::parse(t);
        ASSERT_TRUE(i) << t;
        EXPECT_EQ(i->to_rfc3339_z(), t);
    }
    // Half a second before the epoch must still sort below it, although its fraction is the larger
    // one.
    EXPECT_LT(*Instant::parse("1969-12-31T23:59:59.5Z"), *Instant::parse("1970-01-01T00:00:00Z"));
}

TEST(Instant, ReadsAnyOffsetAndRefusesGarbage) {
    auto i = Instant::parse("2023-11-15T14:00:00+02:00");
    ASSERT_TRUE(i);
    EXPECT_EQ(i->to_rfc3339_z(), "2023-11-15T12:00:00Z");
    // A negative offset is added back: 11:30:00.5 at -00:30 is 12:00:00.5 UTC, and the single
    // fraction digit comes out as three.
    EXPECT_EQ(Instant::parse("2023-11-15T11:30:00.5-00:30")->to_rfc3339_z(), "2023-11-15T12:00:00.500Z");
    for (const char* bad : {"2023-11-15", "2023-11-15T12:00:00", "2023-02-30T00:00:00Z", "2023-11-15T12:00:00+2:00",
                            "2023-11-15T12:00:00Zx", "x"})
        EXPECT_FALSE(Instant::parse(bad)) << bad;
}

TEST(Uuid, FormsAndVersion) {
    Uuid a = Uuid::new_v4();
    std::string s = a.to_string();
    ASSERT_EQ(s.size(), 36u);
    // Character 14 opens the third group and holds the version. Character 19 opens the fourth,
    // whose top two bits are 10, which leaves only 8, 9, a or b.
    EXPECT_EQ(s[14], '4');
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
    EXPECT_NE(a, Uuid::new_v4());
    const std::string up = "67E55044-10B1-426F-9247-BB680E5FE0C8";
    const std::string low = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // parse() takes either case, braces, the urn prefix and bare digits, and to_string() gives the
    // lower-case hyphenated form for each of them.
    for (std::string form : {up, low, std::string("{") + low + "}", "urn:uuid:" + low,
                             std::string("67e5504410b1426f9247bb680e5fe0c8")})
        EXPECT_EQ(Uuid::parse(form).value().to_string(), low) << form;
    EXPECT_FALSE(Uuid::parse_hyphenated("{" + low + "}"));
    EXPECT_FALSE(Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0cz"));
}

TEST(Text, LossyDecodingAndTrimming) {
    // The literal is split because a hex escape runs on through hex digits and would swallow the
    // b.
    EXPECT_EQ(text::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(text::lossy_utf8("\xE2\x9D"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
    EXPECT_TRUE(text::is_valid_utf8("\xE2\x9D\xAF"));
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_EQ(text::trim("\xE3\x80\x80 \t x y\r\n\xC2\xA0"), "x y");
    // The three-byte character starts at offset 2, so a cut at 3 would split it and falls back to
    // 2.
    EXPECT_EQ(text::truncate_at_char_boundary("ab\xE2\x9D\xAF", 3), "ab");
    auto ls = text::lines("a\r\nb\n\nc\n");
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[2], "");
    EXPECT_EQ(ls[3], "c");
}

TEST(JsonWriter, PrettyAndCompactForms) {
    // The empty array and object stay on one line in the pretty form as well.
    for (bool pretty : {true, false}) {
        json::Writer w(pretty);
        w.begin_object();
        w.field("a", "q\"\\\n\x01/é");
        w.key("empty");
        w.begin_array();
        w.end_array();
        w.key("o");
        w.begin_object();
        w.end_object();
        w.key("n");
        w.u64(7);
        w.end_object();
        if (pretty)
            EXPECT_EQ(w.take(), "{\n  \"a\": \"q\\\"\\\\\\n\\u0001/é\",\n  \"empty\": [],\n  \"o\": {},\n  \"n\": 7\n}");
        else
            EXPECT_EQ(w.take(), "{\"a\":\"q\\\"\\\\\\n\\u0001/é\",\"empty\":[],\"o\":{},\"n\":7}");
    }
}

// The check takes ASCII 32 and 8 bytes at a time: a sequence is judged
// wherever it falls.
TEST(Text, Utf8CheckJudgesASequenceAtAnyOffset) {
    const std::pair<std::string, bool> seqs[] = {
        {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xC3", false},
        {"\xED\xA0\x80", false}, {"\xE2\x80", false},
    };
    for (const auto& [seq, valid] : seqs)
        for (std::size_t at = 0; at <= 70; ++at) {
            // Offsets 0 to 70 put the sequence before, across and after the steps of 8 and 32
            // bytes.
            std::string s(70, 'a');
            s.insert(at, seq);
            EXPECT_EQ(text::is_valid_utf8(s), valid) << at;
            // Ends the view right after the sequence, so a truncated one has to be refused for
            // lack of bytes, with no wrong byte following to give it away.
            EXPECT_EQ(text::is_valid_utf8(std::string_view(s).substr(0, at + seq.size())), valid) << at;
        }
}

// Every escape as nlohmann's dump writes it, wherever in a string it falls
// (the escaper takes plain bytes eight at a time).
TEST(JsonWriter, EscapesAsNlohmannsDump) {
    // The case with NUL states its length, as a literal alone would end at the first zero byte.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"quotes and backslashes", "\"\\\"\\\\ \\n is not a line feed \\u0041"},
        {"short forms", "\b\f\n\r\t"},
        {"NUL, other control bytes and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5)},
        {"slash and script text stay as they are", "</script><!-- a/b"},
        {"non-ASCII UTF-8", "grüße 😀 \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBF\xBF"},
        {"a pretty JSON text", "{\n  \"a\": \"x\\\"y\",\n  \"b\": [\n    1\n  ]\n}"},
    };
    for (int c = 0; c < 0x80; ++c) cases.push_back({"byte " + std::to_string(c), std::string(1, static_cast<char>(c))});
    for (std::size_t at = 0; at < 40; ++at)
        for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
            std::string s(40, 'a');
            s[at] = special;
            cases.push_back({"special at " + std::to_string(at), s});
        }
    for (const auto& [what, in] : cases) {
        std::string out = "kept ";
        json::escape_into(out, in);
        EXPECT_EQ(out, "kept " + nlohmann::json(in).dump()) << what;
    }
    // Invalid UTF-8 is written as it is, and a writer given it says so;
    // the tool server's compact text replaces it as nlohmann does.
    for (const std::string bad : {"a\xff", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80 \"x\""}) {
        std::string out;
        json::escape_into(out, bad);
        // Strips the outer quotes. The quote in the last input is the only character here that
        // needs an escape; the invalid bytes pass unchanged.
        EXPECT_EQ(out.substr(1, out.size() - 2), text::replace_all(bad, "\"", "\\\"")) << bad;
        json::Writer w;
        w.string(bad);
        EXPECT_FALSE(w.valid_utf8()) << bad;
    }
}

// A large string written in parts of any size reads the same as escaped whole.
TEST(JsonWriter, EscapedPartsJoinToTheWholeString) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + ": \"q\" \\ \t\x01 é😀\n";
    std::string whole;
    json::escape_into(whole, text);
    // escape_part() writes no surrounding quotes, so they are cut from the whole before comparing.
    whole = whole.substr(1, whole.size() - 2);
    for (std::size_t room : {6u, 7u, 8u, 11u, 64u, 4096u, 1000000u}) {
        std::string joined;
        std::string part(room, '\0');
        for (std::size_t from = 0; from < text.size();) {
            char* at = part.data();
            // Returns where in the text to resume and moves `at` to the end of what was written.
            // The buffer is reused, so only the bytes up to `at` belong to this step.
            const std::size_t next = json::escape_part(text, from, at, part.data() + part.size());
            ASSERT_GT(next, from) << room;
            joined.append(part.data(), at);
            from = next;
        }
        EXPECT_EQ(joined, whole) << room;
    }
}

TEST(JsonWriter, ScriptLiteralsHoldAnyTextAndReadBackAsJson) {
    struct Case {
        const char* what;
        std::string in;
        std::string literal;
    };
    const Case cases[] = {
        {"plain and non-ASCII", "a/é😀", "\"a/é😀\""},
        {"quote and backslash", "\");x(\"\\", "\"\\\");x(\\\"\\\\\""},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xAA", "\"a\\u2028b\\u2029c\xE2\x80\xAA\""},
        {"script end and comment", "</script><!--", "\"\\u003c/script>\\u003c!--\""},
        {"control bytes and NUL", std::string("\x00\x1b\n\x7f", 4), "\"\\u0000\\u001b\\n\x7f\""},
        {"invalid UTF-8", "a\xff\xE2\x80" "b\xC0\xAF", "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"a separator cut short", "\xE2\x80", "\"\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        std::string out;
        json::escape_for_script_into(out, c.in);
        EXPECT_EQ(out, c.literal) << c.what;
        // One whole string that reads back as the text, invalid bytes replaced.
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text::lossy_utf8(c.in)) << c.what;
    }
}

TEST(LogFilter, DirectivesByTarget) {
    using L = log::Level;
    struct Probe {
        L level;
        std::string_view target;
        bool allowed;
    };
    // What the desktop installs for each value of the variable: a valid
    // filter as written; unset, empty or invalid, the default, silently.
    const std::vector<Probe> by_default = {
        {L::Info, "skiv::infra::state", true}, {L::Debug, "skiv::infra::state", false},
        {L::Warn, "skiv_app_lib", true},       {L::Info, "skiv_app_lib::polling", true},
        {L::Debug, "skiv_app_lib", false},     {L::Error, "skivvy", false},
        {L::Error, "other", false},
    };
    // A name without a level allows even Trace, a level may be in capitals, and a bare level such
    // as warn applies to targets that no other directive names.
    struct Case {
        const char* variable;
        bool valid;
        std::vector<Probe> probes;
    } cases[] = {
        {nullptr, false, by_default},
        {"", false, by_default},
        {log::Filter::kDefault.data(), true, by_default},
        {"warn,skiv::infra::tmux=debug", true,
         {{L::Debug, "skiv::infra::tmux", true}, {L::Info, "skiv::infra::git", false}, {L::Warn, "anything", true}}},
        {"skiv=DEBUG", true, {{L::Debug, "skiv::mcp", true}, {L::Info, "skiv_app_lib", false}}},
        {"skiv_app_lib", true, {{L::Trace, "skiv_app_lib::x", true}, {L::Error, "skiv", false}}},
        {"off", true, {{L::Error, "skiv", false}}},
        // Invalid: the default filter, not logging switched off.
        {"skiv_app_lib=verbose", false, by_default},
        {"skiv=info,skiv_app_lib=loud", false, by_default},
        {"skiv=", false, by_default},
        {"skiv=info=debug", false, by_default},
        {"=", false, by_default},
        // Not a filter as a whole: never a target name at TRACE level.
        {"[[[,", false, by_default},
        {"skiv[span]=debug", false, by_default},
        {"skiv{field}", false, by_default},
        {"info,skiv app=debug", false, by_default},
        {"=info", false, by_default},
        {"skiv-app::x_1=debug", true, {{L::Debug, "skiv-app::x_1::y", true}, {L::Info, "skiv", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        // parse() is tried only on text that is there; null and the empty string are left to
        // from_variable(), which must take both.
        if (c.variable && *c.variable) {
            EXPECT_EQ(log::Filter::parse(c.variable).has_value(), c.valid);
        }
        log::Filter f = log::Filter::from_variable(c.variable);
        for (const Probe& p : c.probes)
            EXPECT_EQ(f.allows(p.level, p.target), p.allowed) << log::level_name(p.level) << " " << p.target;
    }
}

TEST(Log, NothingIsWrittenUntilASinkIsInstalled) {
    // Holds only while no sink is installed in this process, so it has to come before install().
    EXPECT_FALSE(log::enabled(log::Level::Error, "skiv"));
    std::vector<std::string> seen;
    log::install([&](log::Level, std::string_view target, std::string_view msg,
                     const std::vector<log::Field>& fields) {
        seen.push_back(std::string(target) + " " + std::string(msg) + " " + (fields.empty() ? "" : fields[0].value));
    }, *log::Filter::parse("skiv=info"));
    log::info("skiv::mcp", "hello", {{"k", "v"}});
    log::debug("skiv::mcp", "hidden");
    // Has to come before `seen` goes out of scope, since the sink holds a reference to it. The
    // line logged afterwards must not arrive.
    log::uninstall();
    log::info("skiv::mcp", "after");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "skiv::mcp hello v");
}

// Threads still running while the process's exit handlers run (a runtime
// winding down, a tmux command timing out) may still log: the logging
// state outlives them. The child process exits with threads logging all
// the while; a sanitizer report there ends it with another status.
TEST(Log, ThreadsMayLogWhileTheProcessExits) {
    // The threadsafe style runs the test binary again for the child instead of carrying on from a
    // fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child waits for 1000 logged lines, so the threads are busy when std::exit() runs. That
    // call does not destroy locals, so `lines` stays valid for the sink.
    EXPECT_EXIT(
        {
            std::atomic<long> lines{0};
            log::install([&](log::Level, std::string_view, std::string_view, const std::vector<log::Field>&) { ++lines; },
                         *log::Filter::parse("skiv=info"));
            for (int i = 0; i < 4; ++i)
                std::thread([] {
                    // Never returns, so only the end of the process stops these detached threads.
                    for (;;) log::warn("skiv::tmux", "tmux command timed out", {{"args", "[]"}});
                }).detach();
            while (lines.load() < 1000) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace skiv
