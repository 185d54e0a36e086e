// hidden_process — makes itself non-dumpable, as ssh-agent does, so that an ordinary user cannot
// read its /proc/<pid>/exe; prints its process id once it is, then sleeps.
//
//   hidden_process [seconds]     (300 by default)
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
    std::printf("%d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    unsigned seconds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 300;
    while (seconds > 0) seconds = ::sleep(seconds);
    return 0;
}
