// The screen tests that tell a session waits for a human.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attention/attention.hpp"

namespace skiv::attention {
namespace {

const std::string kIdle = "\xE2\x9D\xAF";  // ❯

TEST(ScreenTests, PermissionMarkersOnlyInTheLastFiveLines) {
    struct Case {
        std::string screen;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"Do you want to proceed? [Y/n]", true},
        {"Overwrite? [y/N]", true},
        {"Claude wants to\nallow this action\n1. yes", true},
        {"Do you want to make this edit?\n1\n2\n3\n4", true},    // fifth line from the end
        {"Do you want to make this edit?\n1\n2\n3\n4\n5", false},  // sixth: not seen
        {"[Y/n]\r\n1\r\n2\r\n3\r\n4\r\n", true},                 // CRLF, final line feed starts no line
        {"[Y/n]\n1\n2\n3\n4\n\n", false},                        // a blank last line counts
        {"[y/n]", false},                                         // case-sensitive
        {"do you want to", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(has_permission_prompt(c.screen), c.expected) << c.screen;
}

TEST(ScreenTests, IdleMeansThePromptCharacterEndsTheLastTextLine) {
    struct Case {
        std::string screen;
        bool expected;
    };
    const std::vector<Case> cases = {
        {kIdle, true},
        {"output\n" + kIdle + " ", true},
        {"output\n  " + kIdle + "  \n\n   \n", true},  // trailing blank lines skipped
        {"type here " + kIdle, true},                 // after other text
        {kIdle + " typed text", false},
        {"output\n>", true},
        {"  >  \n", true},
        {"> typed text", false},
        {"a -> b >", false},
        {">>", false},
        {kIdle + "\nstill working", false},
        {"", false},
        {"\n  \n\t\n", false},
        {"\xC2\xA0" + kIdle + "\xE2\x80\x83", true},  // Unicode white space trimmed
    };
    for (const auto& c : cases) EXPECT_EQ(is_idle_at_prompt(c.screen), c.expected) << c.screen;
}

TEST(ScreenTests, ShellsAreKnownByNameInAnyCase) {
    for (const char* shell : {"bash", "zsh", "fish", "sh", "dash", "Bash", "ZSH"}) EXPECT_TRUE(is_shell(shell)) << shell;
    for (const char* other : {"claude", "node", "bash5", "-bash", "", "ksh"}) EXPECT_FALSE(is_shell(other)) << other;
}

}  // namespace
}  // namespace skiv::attention
