// The desktop mode's entry, in the library that main.cpp opens only when the
// window is wanted.

#include "window/app.hpp"

extern "C" __attribute__((visibility("default"))) int skiv_desktop_main(int argc, char** argv) {
    skiv::window::App app;
    // No command table yet: the window answers every call as not found.
    app.hooks.on_setup = [](skiv::window::App& a) { a.show_and_focus(); };
    return app.run(argc, argv);
}
