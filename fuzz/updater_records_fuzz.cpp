// The records the updater is handed by other processes: the update request and the active-update
// lock, read strictly, and the request's version rule; the remote helper's request and the lock it
// may take over; the SSH request with its destination and release checks, and what the remote side
// printed.
#include <cstdint>
#include <string_view>

#include "handoff.hpp"
#include "remote/remote_request.hpp"
#include "remote/update_lock.hpp"
#include "request.hpp"
#include "ssh/provision.hpp"
#include "ssh/ssh_request.hpp"

using namespace velloro::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto update = request::read_json(text)) {
        (void)request::validate_version(update->version);
        (void)request::kind_name(update->installation);
        (void)request::launcher_path(update->installation);
    }
    (void)handoff::read_lock_json(text);
    if (auto r = remote::parse_request(text)) (void)remote::validate(*r);
    (void)remote::is_stale_lock(text);
    if (auto r = ssh::parse_request(text)) {
        (void)ssh::check_destination(*r);
        (void)ssh::script_for(*r);
    }
    (void)ssh::response_state(text);
    (void)ssh::restart_failure_message(text);
    return 0;
}
