// The records the updater is handed by other processes: the update request and the active-update
// lock, read strictly, and the request's version rule.
#include <cstdint>
#include <string_view>

#include "handoff.hpp"
#include "request.hpp"

using namespace velloro::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto update = request::read_json(text)) {
        (void)request::validate_version(update->version);
        (void)request::kind_name(update->installation);
        (void)request::launcher_path(update->installation);
    }
    (void)handoff::read_lock_json(text);
    return 0;
}
