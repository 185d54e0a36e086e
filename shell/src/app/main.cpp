// The process entry of velloro-shell: every fatal error becomes one line on standard error.
#include <string>
#include <vector>

#include "app/diagnostics.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto result = velloro::shell::app::run(std::move(args));
    if (result) return *result;
    velloro::shell::app::diagnostics::report("{}", result.error());
    return 1;
}
