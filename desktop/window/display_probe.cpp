// The display check made before the toolkit starts.
#include "window/display_probe.hpp"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace skiv::window {
namespace {

// Unset and set-but-empty both come back as an empty string, so callers need only one test.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool wayland_reachable() {
    // A compositor that handed us a connected socket.
    if (!env_text("WAYLAND_SOCKET").empty()) return true;
    std::string name = env_text("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    std::string path = name;
    // A leading slash marks a complete path. Otherwise "wayland-1" with the runtime directory
    // "/run/user/1000" becomes "/run/user/1000/wayland-1".
    if (name.front() != '/') {
        std::string runtime = env_text("XDG_RUNTIME_DIR");
        if (runtime.empty()) return false;
        path = runtime + "/" + name;
    }
    sockaddr_un addr{};
    // The terminating null is copied too, so a path exactly as long as sun_path is refused rather
    // than cut short.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting, not just finding the file, is the test: a socket file left behind with no
    // listener fails here.
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// "--display NAME" or "--display=NAME" among the arguments, as the toolkit reads them.
std::string x_display_name(int argc, char** argv) {
    std::string name = env_text("DISPLAY");
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Steps over the value so it is not read as an option itself. Later options replace
        // earlier ones and DISPLAY; a final "--display" without a value changes nothing.
        if (arg == "--display" && i + 1 < argc) name = argv[++i];
        else if (arg.starts_with("--display=")) name = std::string(arg.substr(10));
    }
    return name;
}

bool x_reachable(int argc, char** argv) {
    std::string name = x_display_name(argc, argv);
    if (name.empty()) return false;
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

bool display_reachable(int argc, char** argv) { return wayland_reachable() || x_reachable(argc, argv); }

}  // namespace skiv::window
