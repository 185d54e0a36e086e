// The ssh stand-in: takes ssh's command line (options, "--", the destination and the remote command),
// logs the call to the file named by STANDIN_SSH_LOG and, as sshd does for the account, runs the
// remote command with the account's login shell: `SHELL -c COMMAND` in the account's home, with
// HOME, SHELL and the PATH that sshd sets. It runs as the calling user. Its configuration (the
// key=value file named by STANDIN_SSH_CONFIG):
//   shell=PATH      the account's login shell (default /bin/sh)
//   home=DIR        the account's home (default $HOME)
//   path=P          the PATH of the session (default /usr/local/bin:/usr/bin:/bin)
//   delay_ms=N      sleep first, as a slow connection would
//   exit=N          end with N at once without running anything (255: ssh's connection failure)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"

using velloro::standins::Config;

int main(int argc, char** argv) {
    const Config config = Config::load("STANDIN_SSH_CONFIG");
    velloro::standins::log_call("STANDIN_SSH_LOG", velloro::standins::current_call(argc, argv));
    std::this_thread::sleep_for(std::chrono::milliseconds(config.get_int("delay_ms", 0)));
    if (auto code = config.get("exit")) return std::atoi(code->c_str());

    // Options with a value, then "--", the destination and the command's words.
    int i = 1;
    while (i < argc && std::string(argv[i]) != "--") {
        const std::string option = argv[i];
        if (option == "-o" || option == "-p" || option == "-i") ++i;
        ++i;
    }
    if (i + 1 >= argc) {  // no destination
        std::fputs("ssh: usage: ssh [-o option] [-p port] [-i identity] -- destination command\n", stderr);
        return 255;
    }
    std::string command;
    for (int k = i + 2; k < argc; ++k) command += (k > i + 2 ? " " : "") + std::string(argv[k]);

    const char* own_home = std::getenv("HOME");
    const std::string shell = config.get_or("shell", "/bin/sh");
    const std::string home = config.get_or("home", own_home ? own_home : "/");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("SHELL", shell.c_str(), 1);
    ::setenv("PATH", config.get_or("path", "/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    if (::chdir(home.c_str()) != 0) return 255;
    ::execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
    std::perror("ssh: cannot run the login shell");
    return 255;
}
