// Workspace ids and the registry of open workspaces.

#include "workspaces/registry.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop_fixture.hpp"
#include "util/workspace_id.hpp"

namespace skiv::desktop {
namespace {

namespace fs = std::filesystem;

// Pins how a root path becomes a workspace id and how the registry keeps its open workspaces. The
// WorkspaceId tests take the derivation apart: path components and a length word form a message,
// and its hash is written as hex text. The Registry tests add real directories, whose paths are
// canonicalized before the id is taken, and check that tab_order, workspaces and active agree
// after additions, a failed addition and removals. The remaining tests cover lookup by id and the
// display name.
TEST(WorkspaceId, KnownValues) {
    EXPECT_EQ(workspace_id("/Users/dev/shop"), "25616cb5566bef87");
    EXPECT_EQ(workspace_id("/"), "bd60acb658c79e45");
    // The message of the first: the components, then the length word.
    EXPECT_EQ(workspace_id_message("/Users/dev/shop"),
              std::string("Usersdevshop") + std::string("\x01\x00\x00\x00\x00\x00\x00\x44", 8));
    // The root has no components, so the message is the length word alone.
    EXPECT_EQ(workspace_id_message("/"), std::string(8, '\0'));
}

TEST(WorkspaceId, EmptyAndDotComponentsDoNotCount) {
    // The third path is relative and still gets the same id: the leading slash adds no component,
    // so telling the two apart is not the id's work.
    for (const char* same : {"/Users/dev/shop/", "/Users/./dev//shop", "Users/dev/shop", "/Users/dev/shop/."})
        EXPECT_EQ(workspace_id(same), "25616cb5566bef87") << same;
    // ".." is a component like any other: canonicalizing is the caller's part.
    EXPECT_NE(workspace_id("/Users/dev/../dev/shop"), "25616cb5566bef87");
    // Components are not mere concatenation: the length word tells them apart.
    EXPECT_NE(workspace_id("/ab/c"), workspace_id("/a/bc"));
}

TEST(WorkspaceId, TextIsLowerHexPaddedToTwelveDigits) {
    struct Case {
        std::uint64_t hash;
        const char* text;
    };
    // Twelve digits is a minimum, not a fixed width: 0x1234 gains eight zeros, 0x1000000000000
    // keeps its thirteen digits and the largest value has sixteen.
    for (const Case& c : {Case{0x1234, "000000001234"}, Case{0, "000000000000"},
                          Case{0xABCDEF012345ULL, "abcdef012345"}, Case{0x1000000000000ULL, "1000000000000"},
                          Case{UINT64_MAX, "ffffffffffffffff"}})
        EXPECT_EQ(format_workspace_id(c.hash), c.text);
}

class Registry : public ::testing::Test {
protected:
    // The directory is created because add_workspace rejects a path that does not exist.
    fs::path dir(const std::string& name) {
        fs::path p = home_.root() / "work" / name;
        fs::create_directories(p);
        return p;
    }
    std::string add(const fs::path& p) {
        auto id = registry_.add_workspace(p.string());
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // success.
        EXPECT_TRUE(id.ok()) << id.error().text();
        return id.ok() ? *id : std::string();
    }

    test::DesktopHome home_;
    WorkspaceRegistry registry_;
};

TEST_F(Registry, OneCanonicalDirectoryReachedByTwoPathsIsOneTab) {
    fs::path shop = dir("shop");
    fs::create_directory_symlink(shop, home_.root() / "link-to-shop");

    std::string id = add(shop);
    // The id comes from the canonical path, so the expected value must be canonicalized too in
    // case the test home itself lies behind a link.
    EXPECT_EQ(id, workspace_id(fs::canonical(shop).native()));
    for (const fs::path& other : {home_.root() / "link-to-shop", fs::path(shop.string() + "/"),
                                  shop / "." , shop / ".." / "shop"})
        EXPECT_EQ(add(other), id) << other;

    // Five additions of one directory, by its own path and four others, leave a single tab.
    EXPECT_EQ(registry_.tab_order, std::vector<std::string>{id});
    ASSERT_EQ(registry_.workspaces.size(), 1u);
    const WorkspaceEntry& entry = registry_.workspaces.at(id);
    EXPECT_EQ(entry.id, id);
    EXPECT_EQ(entry.name, "shop");
    EXPECT_EQ(entry.root, fs::canonical(shop));
    EXPECT_EQ(entry.state.state_file(), fs::canonical(shop) / ".skiv" / "workspace.json");
    EXPECT_EQ(registry_.active, id);
}

TEST_F(Registry, LaterWorkspacesAppendAndLeaveTheActiveOne) {
    std::string a = add(dir("a"));
    std::string b = add(dir("b"));
    EXPECT_EQ(registry_.tab_order, (std::vector<std::string>{a, b}));
    // The first addition became active because nothing was; a later one does not take over.
    EXPECT_EQ(registry_.active, a);
}

TEST_F(Registry, AMissingPathIsTheSystemsTextAndChangesNothing) {
    add(dir("a"));
    // A copy taken before the failing call, to compare with afterwards.
    WorkspaceRegistry before = registry_;
    auto r = registry_.add_workspace((home_.root() / "nowhere").string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
    EXPECT_EQ(registry_.tab_order, before.tab_order);
    EXPECT_EQ(registry_.active, before.active);
    EXPECT_EQ(registry_.workspaces.size(), 1u);
}

// The order goes from a, b, c to a, c, then c, then nothing, with the active tab checked on the
// way.
TEST_F(Registry, RemovalPicksTheNextActiveTab) {
    std::string a = add(dir("a"));
    std::string b = add(dir("b"));
    std::string c = add(dir("c"));

    registry_.remove_workspace(b);  // not active: the active one stays
    EXPECT_EQ(registry_.active, a);
    EXPECT_EQ(registry_.tab_order, (std::vector<std::string>{a, c}));

    registry_.remove_workspace(a);  // active and first: the new first
    EXPECT_EQ(registry_.active, c);

    registry_.remove_workspace("not-open");  // nothing happens
    EXPECT_EQ(registry_.active, c);
    EXPECT_EQ(registry_.workspaces.size(), 1u);

    registry_.remove_workspace(c);
    // With nothing open, active holds no value at all, rather than an empty id.
    EXPECT_FALSE(registry_.active.has_value());
    EXPECT_TRUE(registry_.tab_order.empty());
    EXPECT_TRUE(registry_.workspaces.empty());
}

TEST_F(Registry, RemovalWithAnOrderThatLeftWorkspacesOut) {
    std::string a = add(dir("a"));
    std::string b = add(dir("b"));
    // b is now open but has no tab, and a has two.
    registry_.tab_order = {a, a};  // as a reorder may leave it
    registry_.remove_workspace(a);
    // Every occurrence goes; with no tab left, any open workspace.
    EXPECT_TRUE(registry_.tab_order.empty());
    // b is the only workspace left, so the choice of any open one has a single possible result
    // here.
    EXPECT_EQ(registry_.active, b);
}

TEST_F(Registry, LookupIsExactText) {
    std::string a = add(dir("a"));
    auto found = get_entry_inner(registry_, a);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ((*found)->id, a);

    std::string upper = a;
    // toupper is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // An id made of digits alone would be equal to its upper-case form, and the failed lookup
    // below would prove nothing.
    ASSERT_NE(upper, a);  // ids hold letters as a rule; this one does
    auto missing = get_entry_inner(registry_, upper);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Unknown workspace: " + upper);
}

TEST(WorkspaceName, LastComponentOrUnknown) {
    // The root path has no last component to take a name from.
    EXPECT_EQ(workspace_name("/"), "unknown");
    EXPECT_EQ(workspace_name("/Users/dev/shop"), "shop");
    EXPECT_EQ(workspace_name(fs::path("/tmp/caf\xC3\xA9")), "caf\xC3\xA9");
    // FF can never occur in UTF-8; it is replaced by U+FFFD, the bytes EF BF BD, while the valid
    // name above passes unchanged.
    EXPECT_EQ(workspace_name(fs::path("/tmp/bad\xFF")), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace skiv::desktop
