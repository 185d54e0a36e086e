// updater-probe COMMAND ARGS... — one updater operation; prints "ok" or "error: <text>" and exits 0 or 1.
//   write-status REQUEST_JSON_FILE PHASE [COUNT]   COUNT records in a row (for tests that kill it)
//   wait-for-ownership STATUS_PATH LIMIT_MS
//   probe-directory DIR
//   preflight-macos APP_PATH
//   apply --request FILE        the start of an update as a launcher runs it: the request read, the
//                               "waiting-for-exit" record, and for a service-managed update the wait for
//                               the lock's hand-off (10 s); its answer goes to standard error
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
    if (command == "apply" && argc == 4 && std::string(argv[2]) == "--request") {
        auto r = request::parse(argv[3]);
        Result<void> outcome = r ? status::write_status(*r, "waiting-for-exit", std::nullopt, std::nullopt)
                                 : Result<void>(std::unexpected(r.error()));
        if (outcome && r->service_managed) outcome = handoff::wait_for_ownership(r->status_path, std::chrono::seconds(10));
        std::fprintf(stderr, "updater-probe: %s\n", outcome ? "handoff acknowledged" : outcome.error().c_str());
        return outcome ? 0 : 1;
    }
    std::fputs("usage: updater-probe write-status|wait-for-ownership|probe-directory|preflight-macos ...\n", stderr);
    return 2;
}
