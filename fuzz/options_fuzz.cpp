// The desktop program's command line: the input is split at NUL bytes into arguments; its first
// byte chooses which of VELLORO_DATA_DIR and HOME are set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"

using namespace velloro::shell::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('\0', at), rest.size());
        args.emplace_back(rest.substr(at, end - at));
        at = end + 1;
    }
    const std::optional<std::string> data_dir =
        choice & 1 ? std::optional<std::string>((choice & 4) ? "relative/dir" : "/tmp/velloro-fuzz-data") : std::nullopt;
    const std::optional<std::string> home = choice & 2 ? std::optional<std::string>("/tmp/velloro-fuzz-home") : std::nullopt;
    (void)Options::parse(args, data_dir, home);
    return 0;
}
