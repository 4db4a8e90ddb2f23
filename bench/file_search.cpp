// The workspace file search on a tree of 100,000 files with nested ignore
// files, against `git ls-files --others --cached --exclude-standard` listing
// the same tree (the floor, measured in the same run). The query matches few
// paths, so the whole tree is walked and every path goes through the matcher.
//
//     build/bench/bench_file_search [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "infra/process/process.hpp"
#include "search/file_search.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace skiv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Main multiplies these three again for its count of written files, so a change here carries
// through to the printed figure but not to the tree size in the comments.
constexpr int kTopDirs = 20;
constexpr int kSubDirs = 25;
constexpr int kFilesPerDir = 200;  // 20 x 25 x 200 = 100,000

// The stream is a temporary, so the file is flushed and closed before the call returns. The parent
// directory must already exist: a failed open goes unreported.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Takes a copy, so the caller's samples keep their order. The vector must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Visible files, and files each level's ignore rules hide.
void make_tree(const fs::path& root) {
    // Of the rules written in this function, *.o, *.tmp and *.log hide files. No directory named
    // build, cache or generated is made, so those patterns have to be tested but match nothing.
    write(root / ".gitignore", "*.o\n/build/\n**/cache/\n");
    static const char* kExt[] = {"rs", "ts", "md", "o", "json", "txt", "cpp", "h"};
    for (int t = 0; t < kTopDirs; ++t) {
        const fs::path top = root / ("module" + std::to_string(t));
        fs::create_directories(top);
        write(top / ".gitignore", "*.tmp\n!keep.tmp\ngenerated/\n");
        for (int s = 0; s < kSubDirs; ++s) {
            const fs::path sub = top / ("pkg_" + std::to_string(s)) / "src";
            fs::create_directories(sub);
            // Holds for s = 0, 5, 10, 15 and 20, so .log files are hidden in five packages of a
            // module and visible in the other twenty.
            if (s % 5 == 0) write(sub / ".gitignore", "*.log\n");
            for (int f = 0; f < kFilesPerDir; ++f) {
                std::string name = "file_" + std::to_string(f);
                // Per directory this gives 10 .tmp, 10 .log and 15 .o files. With the .tmp and .o
                // files hidden, 175 of 200 stay visible, or 165 where .log is ignored too.
                if (f % 20 == 7)
                    name += ".tmp";
                else if (f % 20 == 11)
                    name += ".log";
                else
                    name += std::string(".") + kExt[f % 8];
                write(sub / name, "");
            }
        }
    }
}

double time_git(const fs::path& root, std::size_t& lines) {
    proc::Command cmd;
    cmd.program = "git";
    cmd.args = {"-C", root.string(), "ls-files", "--others", "--cached", "--exclude-standard"};
    // The span covers starting git and collecting its output; counting the lines comes after the
    // clock is read.
    auto start = Clock::now();
    auto r = test::run_sync(proc::run(cmd));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r || !r->status.success()) {
        std::fprintf(stderr, "git ls-files failed\n");
        std::exit(1);
    }
    lines = static_cast<std::size_t>(std::count(r->out.begin(), r->out.end(), '\n'));
    return ms;
}

double time_search(const fs::path& root, const std::string& query, std::size_t& found) {
    auto start = Clock::now();
    auto entries = desktop::files::search_files(root, query, {});
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    found = entries.size();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 and is raised to 1, so the medians below have at least
    // one sample.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    test::TempDir dir("skiv-bench-files");
    const fs::path root = fs::canonical(dir.path());
    {
        proc::Command init;
        init.program = "git";
        init.args = {"init", "-q", root.string()};
        (void)test::run_sync(proc::run(init));
    }
    make_tree(root);

    std::size_t git_lines = 0, found = 0, all = 0;
    // Warm the page cache and both code paths.
    time_git(root, git_lines);
    time_search(root, "zqx", found);

    std::vector<double> git_ms, rare_ms, common_ms;
    for (int i = 0; i < runs; ++i) {
        git_ms.push_back(time_git(root, git_lines));
        // The query leaves out the underscore of pkg_24, so it is not a plain substring of the
        // generated paths, such as module0/pkg_24/src/file_199.h.
        rare_ms.push_back(time_search(root, "pkg24/src/file_199", found));
        // No generated name contains a z or a q.
        common_ms.push_back(time_search(root, "zqx", all));
    }
    const double floor = median(git_ms);
    std::printf("tree: %d files written, %zu listed by git (hidden and ignored left out)\n",
                kTopDirs * kSubDirs * kFilesPerDir + kTopDirs + kTopDirs * kSubDirs / 5 + 1, git_lines);
    std::printf("git ls-files --others --cached --exclude-standard: median %.1f ms over %d runs\n", floor, runs);
    std::printf("search, query matching %zu paths (whole walk, matcher on every path): median %.1f ms = %.2fx\n", found,
                median(rare_ms), median(rare_ms) / floor);
    std::printf(
        "search, query matching %zu paths (whole walk, no path passes the quick test): median %.1f ms = %.2fx\n", all,
        median(common_ms), median(common_ms) / floor);
    return 0;
}
