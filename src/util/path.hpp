#pragma once
// Lexical path helpers: they look at the text only, never at the file system.

#include <filesystem>

namespace skiv::paths {

// `p` without "." components and without a trailing separator, so that
// "/x/demo/.", "/x/demo/./" and "/x/demo/" all name "/x/demo" and have "/x"
// as their parent. ".." stays (removing it lexically would be wrong across a
// symbolic link). A path of nothing but "." becomes "."; "/" stays "/".
std::filesystem::path without_dots(const std::filesystem::path& p);

// True when `file` is `root` or lies below it, compared whole component by
// component (give both canonical for a containment test).
bool within(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace skiv::paths
