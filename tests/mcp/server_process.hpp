#pragma once
// What the tool server's tests and benchmarks share: the child-process
// harness and a minimal workspace for a server to start on.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.hpp"

namespace skiv::test {

// Writes a minimal valid state file for a workspace named "w" at `root`.
inline void write_workspace(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / ".skiv");
    std::ofstream f(root / ".skiv" / "workspace.json");
    std::string r = root.string();
    f << R"({"workspace":{"root":")" << r
      << R"(","name":"w","default_branch":"main","remote_url":null,"worktree_prefix":"","worktree_base_dir":")"
      << root.parent_path().string() << R"("},"sessions":[],"agents":[],"tmux_session_name":"skiv-w"})";
}

}  // namespace skiv::test
