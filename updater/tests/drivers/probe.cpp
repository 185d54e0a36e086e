// updater-probe COMMAND ARGS... — one updater operation; prints "ok" or "error: <text>" and exits 0 or 1.
//   write-status REQUEST_JSON_FILE PHASE [COUNT]   COUNT records in a row (for tests that kill it)
//   wait-for-ownership STATUS_PATH LIMIT_MS
//   probe-directory DIR
//   preflight-macos APP_PATH
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "handoff.hpp"
#include "install/macos_dmg.hpp"
#include "request.hpp"
#include "status.hpp"

using namespace velloro::updater;

namespace {

int report(const Result<void>& r) {
    if (r) {
        std::puts("ok");
        return 0;
    }
    std::printf("error: %s\n", r.error().c_str());
    return 1;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write-status" && (argc == 4 || argc == 5)) {
        auto request = request::read_json(read_file(argv[2]));
        if (!request) return report(std::unexpected(request.error()));
        const long count = argc == 5 ? std::atol(argv[4]) : 1;
        for (long i = 0; i < count; ++i)
            if (auto w = status::write_status(*request, argv[3], std::nullopt, std::nullopt); !w) return report(w);
        return report({});
    }
    if (command == "wait-for-ownership" && argc == 4)
        return report(handoff::wait_for_ownership(argv[2], std::chrono::milliseconds(std::atol(argv[3]))));
    if (command == "probe-directory" && argc == 3) return report(install::probe_directory_writable(argv[2]));
    if (command == "preflight-macos" && argc == 3) return report(install::preflight_macos(argv[2]));
    std::fputs("usage: updater-probe write-status|wait-for-ownership|probe-directory|preflight-macos ...\n", stderr);
    return 2;
}
