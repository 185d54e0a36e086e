// velloro-shell with one addition: it prints "load-finished <CLOCK_MONOTONIC ns>" when window "main"
// finishes its first page load, so the benchmark can time the real start-up path.
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "web/main_window.hpp"

int main(int argc, char** argv) {
    static std::atomic<bool> reported{false};
    velloro::shell::web::set_main_load_observer([](const std::string&) {
        if (reported.exchange(true)) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("load-finished %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    });
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = velloro::shell::app::run(std::move(args));
    if (result) return *result;
    std::fprintf(stderr, "Velloro: %s\n", result.error().c_str());
    return 1;
}
