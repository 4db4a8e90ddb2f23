// Build step: packs the interface's built files into a C++ source, each file
// gzip-compressed, for the window to serve from memory.
// Usage: asset_pack OUTPUT.cpp DIST_DIR

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_of(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},         {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},           {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},          {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},          {".webp", "image/webp"},      {".ico", "image/x-icon"},
        {".woff", "font/woff"},         {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
        {".txt", "text/plain"},         {".wasm", "application/wasm"},
    };
    auto it = types.find(file.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

bool gzip(const std::string& data, std::string& out) {
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 9);
    GOutputStream* memory = g_memory_output_stream_new_resizable();
    GOutputStream* stream = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
    GError* error = nullptr;
    bool ok = g_output_stream_write_all(stream, data.data(), data.size(), nullptr, nullptr, &error) &&
              g_output_stream_close(stream, nullptr, &error);
    if (ok) {
        auto* bytes = static_cast<const char*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
        out.assign(bytes, g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
    } else {
        std::fprintf(stderr, "asset_pack: %s\n", error->message);
        g_error_free(error);
    }
    g_object_unref(stream);
    g_object_unref(memory);
    g_object_unref(compressor);
    return ok;
}

// A C string literal of the bytes; octal escapes never run into the next byte.
void literal(std::ostream& out, const std::string& bytes) {
    out << '"';
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out << buf;
        if (++column == 40) {
            out << "\"\n    \"";
            column = 0;
        }
    }
    out << '"';
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: asset_pack OUTPUT.cpp DIST_DIR\n");
        return 2;
    }
    fs::path output = argv[1];
    fs::path dist = argv[2];
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() != ".map") files.push_back(it->path());
    }
    if (ec || files.empty()) {
        std::fprintf(stderr, "asset_pack: no built files in %s\n", dist.c_str());
        return 1;
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated from the interface's built files by asset_pack; do not edit.\n"
        << "#include \"window/assets.hpp\"\n\nnamespace skiv::window {\nnamespace {\n\n";
    std::ostringstream table;
    std::size_t index = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string packed;
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "asset_pack: cannot read %s\n", file.c_str());
            return 1;
        }
        if (!gzip(data, packed)) return 1;
        out << "const char data" << index << "[] =\n    ";
        literal(out, packed);
        out << ";\n\n";
        std::string path = "/" + fs::relative(file, dist).generic_string();
        table << "    {" << c_string(path) << ", " << c_string(mime_of(file))
              << ", reinterpret_cast<const unsigned char*>(data" << index << "), sizeof data" << index << " - 1, "
              << data.size() << "},\n";
        ++index;
    }
    out << "}  // namespace\n\nextern const Asset kAssets[] = {\n"
        << table.str() << "};\nextern const std::size_t kAssetCount = " << index << ";\n\n}  // namespace skiv::window\n";

    fs::path temp = output;
    temp += ".tmp";
    {
        std::ofstream file(temp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) {
            std::fprintf(stderr, "asset_pack: cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    fs::rename(temp, output, ec);
    if (ec) {
        std::fprintf(stderr, "asset_pack: %s\n", ec.message().c_str());
        return 1;
    }
    return 0;
}
