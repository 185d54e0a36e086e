// The desktop program stand-in `velloro-shell`: announces itself as the desktop program does, in
// desktop-shell-ready.json of its data directory (--data-dir D, else VELLORO_DATA_DIR, else
// $HOME/.velloro), at the version of its installation, and runs until SIGTERM or SIGINT, when it
// withdraws the record if the record still names it. The installation R follows from where it lies:
// R/libexec/velloro-shell, R/bin/velloro-shell, R/libexec/Velloro.app/Contents/MacOS/Velloro or
// APP/Contents/Helpers/Velloro.app/Contents/MacOS/Velloro (R = APP/Contents/Resources); its version
// is the one in R/app/velloro-distribution.json.
// Each call is logged to the file named by STANDIN_SHELL_LOG; the key=value file named by
// STANDIN_SHELL_CONFIG sets:
//   shell.exit=N              exit at once with status N
//   shell.publish=0           never write the record
//   shell.record_delay_ms=N   wait before writing it
//   shell.version=V           the version it names
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "standin.hpp"
#include "velloro/platform.hpp"

namespace fs = std::filesystem;
namespace platform = velloro::platform;
using velloro::standins::Config;

namespace {

fs::path installation_of(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    if (folder.filename() == "libexec" || folder.filename() == "bin") return folder.parent_path();
    const fs::path bundles = folder.parent_path().parent_path().parent_path();  // above Velloro.app
    if (bundles.filename() == "Helpers") return bundles.parent_path() / "Resources";
    return bundles.parent_path();
}

std::string version_of(const fs::path& resources) {
    try {
        std::ifstream in(resources / "app" / "velloro-distribution.json");
        return nlohmann::json::parse(in).at("version").get<std::string>();
    } catch (const std::exception&) {
        return "standin";
    }
}

fs::path data_dir(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--data-dir") return argv[i + 1];
    if (const char* dir = std::getenv("VELLORO_DATA_DIR"); dir && *dir) return dir;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/tmp") / ".velloro";
}

std::string record_path, record_text;

// Only while the record is still this process's own.
void withdraw() {
    std::ifstream in(record_path);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!record_text.empty() && now == record_text) ::unlink(record_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    velloro::standins::log_call("STANDIN_SHELL_LOG", velloro::standins::current_call(argc, argv));
    const Config config = Config::load("STANDIN_SHELL_CONFIG");
    if (config.get("shell.exit")) return static_cast<int>(config.get_int("shell.exit", 0));

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);

    const fs::path dir = data_dir(argc, argv);
    std::error_code ec;
    fs::create_directories(dir, ec);
    record_path = (dir / "desktop-shell-ready.json").string();
    std::this_thread::sleep_for(std::chrono::milliseconds(config.get_int("shell.record_delay_ms", 0)));
    auto self = platform::process_snapshot(static_cast<std::uint32_t>(::getpid()));
    if (self && config.get_or("shell.publish", "1") != "0") {
        nlohmann::ordered_json record;
        record["pid"] = self->pid;
        record["started_at_micros"] = self->started_at_micros;
        record["executable"] = self->executable.string();
        record["version"] = config.get_or("shell.version", version_of(installation_of(self->executable)));
        const std::string text = platform::json::write_compact(record) + "\n";
        if (platform::write_file_atomically(record_path, text)) record_text = text;
    }
    int signal = 0;
    ::sigwait(&stops, &signal);
    withdraw();
    return 0;
}
