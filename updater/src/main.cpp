// velloro-updater: installs a release for the launcher (apply), and prepares an installation for its installer.
#include <string>
#include <vector>

#include "command_line.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return velloro::updater::command_line::main(args);
}
