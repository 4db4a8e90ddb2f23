#pragma once
// Writes a file byte for byte, creating the directories above it.

#include <filesystem>
#include <fstream>
#include <string>

namespace skiv::test {

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace skiv::test
