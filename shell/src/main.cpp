// The process entry of velloro-shell: every fatal error becomes one line on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "lib.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = velloro::shell::run(std::move(args));
    if (result) return *result;
    const std::string line = "Velloro: " + result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}
