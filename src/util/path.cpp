/*
 * Both helpers walk paths component by component, so a check against "/x/demo" does not accept
 * "/x/demo2".
 */
#include "util/path.hpp"

namespace skiv::paths {

std::filesystem::path without_dots(const std::filesystem::path& p) {
    std::filesystem::path out = p.root_path();
    for (const auto& part : p.relative_path())
        if (!part.empty() && part != ".") out /= part;
    // Only "." components were there; an empty `p` stays empty.
    if (out.empty() && !p.empty()) return ".";
    return out;
}

bool within(const std::filesystem::path& file, const std::filesystem::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f)
        if (f == file.end() || *f != *r) return false;
    return true;
}

}  // namespace skiv::paths
