/*
 * Pins down the tmux pane listing format and its parser: the format string is checked by size and
 * tab count, then a hand-written listing is parsed and compared with the expected entries, in
 * order.
 */
#include "infra/tmux/pane_info.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace skiv::tmux {
namespace {

TEST(PaneInfo, FormatIsFiveTabSeparatedVariables) {
    EXPECT_EQ(kPaneInfoFormat.size(), 82u);
    EXPECT_EQ(std::count(kPaneInfoFormat.begin(), kPaneInfoFormat.end(), '\t'), 4);
}

TEST(PaneInfo, ParsesLinesAsTmuxPrintsThem) {
    std::string listing =
        "main\t%0\t4242\tzsh\t/work/repo\n"
        "feat x\t%12\t17\tclaude\t/work/wt/feat x\r\n"   // carriage return dropped, spaces kept
        "short\t%3\t1\tzsh\n"                              // four fields: skipped
        "extra\t%4\t5\tnode\t/p\tmore\tfields\n"           // only five used
        "badpid\t%5\t-1\tsh\t/\n"
        "bigpid\t%6\t4294967296\tsh\t/\n"
        "maxpid\t%7\t4294967295\tsh\t/\n"
        " pad \t%8\t 9\t bash \t/ \n"                      // nothing trimmed; " 9" is no number
        "\t%9\t\t\t\n"
        "\n";
    // An unusable pid becomes 0 and the row stays: 4294967295 still fits in 32 bits, 4294967296
    // does not. Empty fields still count as fields, so the "%9" row is kept, while the bare line
    // feed gives no entry.
    std::vector<PaneInfo> want = {
        {"main", "%0", 4242, "zsh", "/work/repo"},
        {"feat x", "%12", 17, "claude", "/work/wt/feat x"},
        {"extra", "%4", 5, "node", "/p"},
        {"badpid", "%5", 0, "sh", "/"},
        {"bigpid", "%6", 0, "sh", "/"},
        {"maxpid", "%7", 4294967295u, "sh", "/"},
        {" pad ", "%8", 0, " bash ", "/ "},
        {"", "%9", 0, "", ""},
    };
    EXPECT_EQ(parse_pane_listing(listing), want);
    EXPECT_TRUE(parse_pane_listing("").empty());
}

}  // namespace
}  // namespace skiv::tmux
