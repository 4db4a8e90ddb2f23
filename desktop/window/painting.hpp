#pragma once
// How WebKit paints the page. Without a GPU its GL runs on Mesa's software
// rasteriser, where Skia's GPU painting costs more than its CPU raster, and
// WebKit's own allocator then gives the pages of each paint buffer back and
// faults them in again at the next paint (with ten blinking tiles a third of
// the web process's time). With a GPU WebKit keeps its own choices.

#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace skiv::window {

// True when `dri_dir` holds a render node (renderD*) this process may open.
bool has_render_node(const std::string& dri_dir);

// Whether the page is drawn without a GPU: no render node. Then WebKit is
// asked to paint on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1) and to
// allocate through the C library (Malloc=1), each unless the user set it.
// Runs before any thread starts: it sets the environment the web process
// inherits.
bool choose_painting(const std::string& dri_dir = "/dev/dri");

// Drawn in software, the compositor redraws only what changed: a blinking
// mark then costs its own few pixels, not the whole window.
void composite_damage_only(WebKitWebView* view);

}  // namespace skiv::window
