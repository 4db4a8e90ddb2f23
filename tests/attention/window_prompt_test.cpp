// The desktop window's permission test beside the tool server's.

#include <gtest/gtest.h>

#include "attention/attention.hpp"

namespace skiv::attention {
namespace {

TEST(WindowPermissionPrompt, WiderMarkersAndEightLines) {
    const std::pair<std::string, bool> cases[] = {
        {"Allow Bash(ls)?\n", true},  {"Allow?\n", true},          {"Allow Read\n", true},
        {"Allow Write\n", true},      {"Allow Edit\n", true},      {"Do you want to go?\n\xe2\x9d\xaf", true},
        {"allow bash\n", false},      {"nothing here\n", false},   {"[y/N]", true},
        {"Do you want to\n1\n2\n3\n4\n5\n6\n7", true},            // seventh line above the last
        {"Do you want to\n1\n2\n3\n4\n5\n6\n7\n8", false},        // eighth line above it
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(has_permission_prompt_in_window(text), expected) << text;
    // The tool server keeps its own five lines and four markers.
    EXPECT_FALSE(has_permission_prompt("Allow Bash(ls)?\n"));
    EXPECT_FALSE(has_permission_prompt("Do you want to\n1\n2\n3\n4\n5"));
}

}  // namespace
}  // namespace skiv::attention
