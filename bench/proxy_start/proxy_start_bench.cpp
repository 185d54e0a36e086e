// proxy_start_bench — start cost of the proxy settings.
//
//   idle:  a program linking the platform library starts and exits (GIO is not loaded)
//   gio:   a program linking GIO starts and exits
//   read:  the platform program starts, reads the system proxy settings once, exits
// Each is run as a fresh process `rounds` times (default 200); the mean and median wall times are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "velloro/platform/command.hpp"
#include "velloro/platform/process.hpp"
#include "velloro/platform/system_proxy.hpp"

using namespace velloro::platform;
using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* label, const std::string& program, const std::vector<std::string>& args, int rounds) {
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        Command c(program);
        c.args(args).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null).stdin_mode(Stdio::Null);
        const auto start = Clock::now();
        auto child = c.spawn();
        if (!child || !child->wait()) {
            std::fprintf(stderr, "%s: could not run %s\n", label, program.c_str());
            std::exit(1);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    double sum = 0;
    for (double m : micros) sum += m;
    std::printf("%-6s mean %8.0f us   median %8.0f us   (%d runs)\n", label, sum / rounds, micros[micros.size() / 2],
                rounds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child-idle") return 0;
    if (argc > 1 && std::string(argv[1]) == "--child-read") return system_proxy_settings() ? 0 : 1;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    auto self = velloro::platform::current_executable();
    if (!self) return 1;
    const std::string me = self->string();
    measure("idle", me, {"--child-idle"}, rounds);
    measure("gio", GIO_LINKED_IDLE, {}, rounds);
    measure("read", me, {"--child-read"}, rounds);
    return 0;
}
