/*
 * Checks that without_dots() drops `.` components and spare separators but keeps `..`, which
 * cannot be folded by text alone when the component before it is a symbolic link.
 */
#include "util/path.hpp"

#include <gtest/gtest.h>

namespace skiv {
namespace {

TEST(WithoutDots, DropsDotComponentsAndTrailingSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/x/demo", "/x/demo"},     {"/x/demo/", "/x/demo"},   {"/x/demo/.", "/x/demo"},
        {"/x/demo/./", "/x/demo"},  {"/x/./demo", "/x/demo"},  {"/x//demo///", "/x/demo"},
        {"/x/demo/./.", "/x/demo"}, {"/x/../demo", "/x/../demo"}, {"/x/demo/..", "/x/demo/.."},
        {"/", "/"},                 {"/.", "/"},               {"/./", "/"},
        {"demo/.", "demo"},         {"./demo", "demo"},        {".", "."},
        {"./", "."},                {"", ""},                  {"..", ".."},
    };
    // Compares the native strings, because fs::path equality ignores doubled separators.
    for (const auto& c : cases) EXPECT_EQ(paths::without_dots(c.in).native(), c.out) << c.in;
}

}  // namespace
}  // namespace skiv
