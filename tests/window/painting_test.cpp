// Without a GPU the web view is asked to paint on the CPU and allocate
// through the C library; a user's own choice and a machine with a render
// node keep WebKit's.

#include "window/painting.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/write_file.hpp"

namespace skiv::window {
namespace {


TEST(Painting, CpuPaintingIsAskedForOnlyWithoutARenderNodeAndNoChoiceOfTheUsers) {
    struct Case {
        std::vector<std::string> nodes;    // files in the DRI directory; none: no directory
        std::optional<std::string> users;  // both variables as the user set them
        bool render_node;
        std::optional<std::string> after;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, false, "1"},
        {{"card0"}, std::nullopt, false, "1"},
        {{"card0", "renderD128"}, std::nullopt, true, std::nullopt},
        {{}, "0", false, "0"},
        {{"renderD128"}, "1", true, "1"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        std::string dri = (dir.path() / "dri").string();
        for (const std::string& node : c.nodes) test::write_file(dir.path() / "dri" / node, "");
        test::ScopedEnv env;
        for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "Malloc"}) {
            if (c.users) env.set(name, *c.users);
            else env.unset(name);
        }
        EXPECT_EQ(choose_painting(dri), !c.render_node);
        for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "Malloc"}) {
            const char* now = std::getenv(name);
            EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after)
                << name << " with " << c.nodes.size() << " nodes, the user's value " << c.users.value_or("(unset)");
        }
        EXPECT_EQ(has_render_node(dri), c.render_node);
    }
}

}  // namespace
}  // namespace skiv::window
