// velloro-shim: runs wherever the official Codex Desktop app would run the official Codex CLI.
#include <cstdio>
#include <cstdlib>

#include "entry.hpp"

int main(int argc, char** argv) {
    auto code = velloro::shim::run_from_environment(argc, argv);
    if (!code) {
        std::fprintf(stderr, "velloro shim: %s\n", code.error().display().c_str());
        std::fflush(stderr);
        return 1;
    }
    std::fflush(stdout);
    return *code;
}
