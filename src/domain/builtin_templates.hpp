#pragma once
// The five templates that ship with the program, as complete template texts.

#include <span>
#include <string_view>

namespace skiv {

struct BuiltinTemplate {
    std::string_view name;
    std::string_view text;
};

// In the fixed order planner, implementer, reviewer, tester, refactorer.
std::span<const BuiltinTemplate> builtin_templates();

}  // namespace skiv
