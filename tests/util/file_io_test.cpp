#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string limit_text() { return std::to_string(file_io::kMaxTextFileBytes); }

// A workspace-like root with files inside, and an outside directory holding
// files of the same names.
class ReadBelow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* rel : {"f.txt", "sub/f.txt", "a/b/f.txt"}) {
            write_file(root() / rel, "inside");
            write_file(outside() / rel, "secret");
        }
    }
    fs::path root() const { return tmp_.path() / "root"; }
    fs::path outside() const { return tmp_.path() / "outside"; }

    Result<std::optional<std::string>> read(const fs::path& relative) {
        return file_io::read_regular_text_below(root(), relative, relative.string());
    }

    test::TempDir tmp_;
};

// The caller checked the canonical path; then a component is swapped for a
// link leading outside before the file is opened.
TEST_F(ReadBelow, ComponentSwappedForALinkAfterTheCheckReadsAsMissing) {
    struct Case {
        const char* relative;
        const char* swapped;  // the component replaced, relative to the root
        const char* target;   // what the link points at, relative to outside
    } cases[] = {
        {"sub/f.txt", "sub", "sub"},
        {"a/b/f.txt", "a", "a"},
        {"a/b/f.txt", "a/b", "a/b"},
        {"f.txt", "f.txt", "f.txt"},
    };
    for (const auto& c : cases) {
        const fs::path canon = fs::canonical(root() / c.relative);
        ASSERT_EQ(canon, root() / c.relative);
        const fs::path relative = canon.lexically_relative(root());
        auto before = read(relative);
        ASSERT_TRUE(before.ok()) << before.error().text();
        ASSERT_EQ(*before, std::optional<std::string>("inside")) << c.relative;

        const fs::path swapped = root() / c.swapped;
        fs::rename(swapped, root() / "kept");
        fs::create_symlink(outside() / c.target, swapped);
        auto after = read(relative);
        ASSERT_TRUE(after.ok()) << c.relative << ": " << after.error().text();
        EXPECT_EQ(*after, std::nullopt) << c.relative << " was read through " << c.swapped;

        fs::remove(swapped);
        fs::rename(root() / "kept", swapped);
    }
}

TEST_F(ReadBelow, MissingPartsAndWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root() / "f.txt", root() / "link-in");
    const std::string is_dir = "IO error: Is a directory (os error 21)";
    struct Case {
        std::string relative;
        std::optional<std::string> content;  // when the read succeeds
        std::string error;                   // else its text
    } cases[] = {
        {"sub/f.txt", "inside", ""},
        {"./sub//f.txt", "inside", ""},
        {"nope.txt", std::nullopt, ""},
        {"nope/f.txt", std::nullopt, ""},
        {"f.txt/x", std::nullopt, ""},
        // Links are never followed below the root, even to inside files.
        {"link-in", std::nullopt, ""},
        {"sub/../f.txt", std::nullopt, ""},
        {std::string("f.txt\0x", 7), std::nullopt, ""},
        {"", std::nullopt, is_dir},
        {".", std::nullopt, is_dir},
        {"sub", std::nullopt, is_dir},
        {"pipe", std::nullopt, "IO error: Not a regular file: \"pipe\""},
    };
    for (const auto& c : cases) {
        auto r = read(c.relative);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.relative;
            EXPECT_EQ(r.error().text(), c.error) << c.relative;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.relative << ": " << r.error().text();
        EXPECT_EQ(*r, c.content) << c.relative;
    }
    // An absolute path is no path below the root.
    auto absolute = read(root() / "f.txt");
    ASSERT_TRUE(absolute.ok());
    EXPECT_EQ(*absolute, std::nullopt);
}

// The one reader of every file the program reads: what a path holds decides,
// links followed or not as asked, within the cap the caller gives.
TEST(ReadRegular, KindsLinksAndTheCallersCap) {
    test::TempDir tmp;
    write_file(tmp / "f", "caf\xe9");
    write_file(tmp / "at-cap", std::string(8, 'a'));
    write_file(tmp / "over-cap", std::string(9, 'a'));
    fs::create_symlink(tmp / "f", tmp / "link");
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    fs::create_symlink("/dev/zero", tmp / "zero");
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    const std::string not_regular = "IO error: Not a regular file: \"";
    struct Case {
        const char* name;
        file_io::Links links;
        std::optional<std::string> content;  // when the read succeeds
        std::string error;                   // else its text
    } cases[] = {
        {"f", file_io::Links::Follow, "caf\xe9", ""},
        {"at-cap", file_io::Links::Follow, "aaaaaaaa", ""},
        {"over-cap", file_io::Links::Follow, std::nullopt, "IO error: File too large: \"over-cap\" is 9 bytes (limit 8 bytes)"},
        {"missing", file_io::Links::Follow, std::nullopt, ""},
        {"link", file_io::Links::Follow, "caf\xe9", ""},
        {"link", file_io::Links::Refuse, std::nullopt, ""},
        {"dangling", file_io::Links::Follow, std::nullopt, ""},
        {"zero", file_io::Links::Follow, std::nullopt, not_regular + "zero\""},
        {"zero", file_io::Links::Refuse, std::nullopt, ""},
        {"pipe", file_io::Links::Follow, std::nullopt, not_regular + "pipe\""},
        {"pipe", file_io::Links::Refuse, std::nullopt, not_regular + "pipe\""},
        {"dir", file_io::Links::Follow, std::nullopt, "IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.links == file_io::Links::Follow ? " followed" : " not followed"));
        auto r = file_io::read_regular(tmp / c.name, c.name, 8, c.links);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(*r, c.content);
    }
    // The text reader wants UTF-8 besides.
    auto text = file_io::read_regular_text(tmp / "f", "f", 8);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().text(), "IO error: stream did not contain valid UTF-8");
}

// Both readers: the file at the limit is read whole, one byte more is refused
// with the name, the size and the limit.
TEST(ReadRegularText, SizeLimit) {
    test::TempDir tmp;
    const auto limit = file_io::kMaxTextFileBytes;
    EXPECT_EQ(limit, 10485760u);
    write_file(tmp / "at-limit", std::string(limit, 'a'));
    write_file(tmp / "over", std::string(limit + 1, 'a'));
    // Sparse: a gigabyte on paper, no blocks on disk.
    write_file(tmp / "huge", "");
    fs::resize_file(tmp / "huge", std::uintmax_t{1} << 30);

    using Reader = std::function<Result<std::optional<std::string>>(const std::string&)>;
    const Reader readers[] = {
        [&](const std::string& name) { return file_io::read_regular_text(tmp / name, name); },
        [&](const std::string& name) { return file_io::read_regular_text_below(tmp.path(), name, name); },
    };
    for (const auto& read : readers) {
        auto whole = read("at-limit");
        ASSERT_TRUE(whole.ok()) << whole.error().text();
        ASSERT_TRUE(whole->has_value());
        EXPECT_EQ((*whole)->size(), limit);

        auto over = read("over");
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error().kind(), SkivError::Kind::Io);
        EXPECT_EQ(over.error().text(),
                  "IO error: File too large: \"over\" is 10485761 bytes (limit " + limit_text() + " bytes)");

        auto huge = read("huge");
        ASSERT_FALSE(huge.ok());
        EXPECT_EQ(huge.error().text(),
                  "IO error: File too large: \"huge\" is 1073741824 bytes (limit " + limit_text() + " bytes)");
    }
}

// A file may hold more than its size said when it was opened (it grew, or the
// kernel reports no size): reading stops one byte past the limit. The memory
// map of a process is such a file: /proc/self/maps has size 0, and a few
// thousand mappings of a file with a long path make it longer than the limit.
TEST(ReadRegularText, StopsPastTheLimitWhateverTheSizeSaid) {
    test::TempDir tmp;
    fs::path dir = tmp.path();
    while (dir.native().size() < 3600) dir /= std::string(200, 'd');
    fs::create_directories(dir);
    const fs::path mapped = dir / "f";
    write_file(mapped, std::string(4096, 'x'));
    const int fd = ::open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Same offset each time, so the kernel cannot merge neighbours into one line.
    std::vector<void*> maps;
    const std::size_t wanted = file_io::kMaxTextFileBytes / mapped.native().size() + 100;
    for (std::size_t i = 0; i < wanted; ++i) {
        void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED) break;
        maps.push_back(m);
    }
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
    EXPECT_EQ(st.st_size, 0);
    auto r = file_io::read_regular_text("/proc/self/maps", "maps");
    for (void* m : maps) ::munmap(m, 4096);
    ASSERT_EQ(maps.size(), wanted);
    ASSERT_FALSE(r.ok()) << "read " << (r->has_value() ? (*r)->size() : 0) << " bytes";
    EXPECT_EQ(r.error().text(),
              "IO error: File too large: \"maps\" is 10485761 bytes (limit " + limit_text() + " bytes)");
}

}  // namespace
}  // namespace skiv
