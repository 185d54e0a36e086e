// velloro-shell with one addition: it prints "page started|finished <CLOCK_MONOTONIC ns> <URL without query>"
// for every page load of window "main", so the benchmark can tell where the start-up time goes.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "web/main_window.hpp"

int main(int argc, char** argv) {
    velloro::shell::web::set_main_load_observer([](velloro::framework::PageLoadEvent event, const std::string& url) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The query of the Web UI's login URL holds its token.
        const std::string shown = url.substr(0, url.find_first_of("?#"));
        std::printf("page %s %lld %s\n", event == velloro::framework::PageLoadEvent::Started ? "started" : "finished",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, shown.c_str());
        std::fflush(stdout);
    });
    std::vector<std::string> args(argv + 1, argv + argc);
    auto result = velloro::shell::app::run(std::move(args));
    if (result) return *result;
    std::fprintf(stderr, "Velloro: %s\n", result.error().c_str());
    return 1;
}
