#include <csignal>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    // Writing to a closed pipe must fail with an error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--mcp") {
            std::fputs("The tool server is not available in this build.\n", stderr);
            return 1;
        }
    }
    std::fputs("usage: skiv --mcp [--workspace <path>]\n", stderr);
    return 2;
}
