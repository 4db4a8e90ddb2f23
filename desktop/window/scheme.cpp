// Serves the page's files from memory under our own scheme, which makes
// skiv://app the page's origin.

#include <cstring>
#include <string_view>

#include "window/assets.hpp"
#include "window/state.hpp"

namespace skiv::window {

// Compares the whole path, leading slash included, and returns a pointer into the static table, so
// the caller frees nothing.
const Asset* find_asset(std::string_view path) {
    for (std::size_t i = 0; i < kAssetCount; ++i)
        if (path == kAssets[i].path) return &kAssets[i];
    return nullptr;
}

namespace {

// Finishes the request, so the caller has to return straight after.
void fail(WebKitURISchemeRequest* request, const char* uri) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view origin = kOrigin;
    if (std::strncmp(uri, kOrigin, origin.size()) != 0 || uri[origin.size()] != '/') return fail(request, uri);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const Asset* asset = find_asset(path);
    if (!asset) return fail(request, uri);

    // Static data: the memory stream neither copies nor frees it.
    GInputStream* compressed = g_memory_input_stream_new_from_data(asset->gzip, static_cast<gssize>(asset->gzip_size),
                                                                   nullptr);
    // Assets are stored gzip-compressed, and this stream unpacks them as the response body is
    // read.
    GZlibDecompressor* gunzip = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* body = g_converter_input_stream_new(compressed, G_CONVERTER(gunzip));
    // The length given is the unpacked size, because that is what the body yields; gzip_size would
    // not match it.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(asset->size));
    webkit_uri_scheme_response_set_content_type(response, asset->mime);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream wrappers hold their own references, so dropping the local ones
    // here does not cut off a body still being read.
    g_object_unref(response);
    g_object_unref(body);
    g_object_unref(gunzip);
    g_object_unref(compressed);
}

}  // namespace

// Needs to run before a view on this context loads kStartUri, as serve is what answers for the
// scheme.
void register_app_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
}

}  // namespace skiv::window
