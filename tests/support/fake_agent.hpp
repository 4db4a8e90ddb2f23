#pragma once
// Helpers for tests that run the fake agent program (test-bin/claude) in
// place of the real one: environment set-up and reading what it recorded.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"

namespace skiv::test {

inline std::filesystem::path test_bin_dir() { return SKIV_TEST_BIN_DIR; }
inline std::filesystem::path fake_agent_path() { return test_bin_dir() / "claude"; }

// Writes an executable bash script at `path` that runs the fake as a child
// (not in its own place) with the script's arguments: an agent command that
// is a wrapper around the agent program.
inline std::filesystem::path write_agent_wrapper(const std::filesystem::path& path) {
    {
        std::ofstream out(path);
        out << "#!/bin/bash\n\"" << fake_agent_path().string() << "\" \"$@\"\nstatus=$?\nexit $status\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// One start of the fake, as it recorded it.
struct FakeInvocation {
    std::vector<std::string> argv;  // argv[0] included
    std::string cwd;
    std::vector<std::string> args() const { return {argv.begin() + (argv.empty() ? 0 : 1), argv.end()}; }
};

// The fake found as `claude` through PATH, recording into `log`, with an
// optional default scenario.
class FakeAgentEnv {
public:
    explicit FakeAgentEnv(std::filesystem::path log, std::optional<std::string> scenario = std::nullopt)
        : log_(std::move(log)),
          path_("PATH", test_bin_dir().string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
          log_env_("FAKE_CLAUDE_LOG", log_.string()),
          scenario_("FAKE_CLAUDE_SCENARIO", std::move(scenario)),
          permission_("FAKE_CLAUDE_PERMISSION", std::nullopt) {}

    const std::filesystem::path& log() const { return log_; }

    // Every record of the log, one JSON value per line.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // The starts only, in order.
    std::vector<FakeInvocation> invocations() const {
        std::vector<FakeInvocation> out;
        for (const auto& r : records()) {
            if (!r.contains("argv")) continue;
            out.push_back({r["argv"].get<std::vector<std::string>>(), r["cwd"].get<std::string>()});
        }
        return out;
    }
    // The lines typed into interactive fakes, in order.
    std::vector<std::string> typed() const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.contains("typed")) out.push_back(r["typed"].get<std::string>());
        return out;
    }

private:
    std::filesystem::path log_;
    ScopedEnv path_, log_env_, scenario_, permission_;
};

}  // namespace skiv::test
