#pragma once
// The interface's built files, gzip-compressed into the program at build time
// (see tools/asset_pack.cpp).

#include <cstddef>
#include <string_view>

namespace skiv::window {

struct Asset {
    const char* path;  // from the page's root, e.g. "/assets/index.js"
    const char* mime;
    const unsigned char* gzip;
    std::size_t gzip_size;
    std::size_t size;  // uncompressed
};

extern const Asset kAssets[];
extern const std::size_t kAssetCount;

const Asset* find_asset(std::string_view path);

}  // namespace skiv::window
