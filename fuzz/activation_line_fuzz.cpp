// The single-instance gate: the request line a later start sends over loopback, and the instance
// record it reads. What parses must come back the same through its writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/instance_protocol.hpp"

using namespace velloro::shell::app::instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto request = parse_request(text)) {
        auto again = parse_request(encode_request(*request));
        if (!again || again->nonce != request->nonce || !(again->action == request->action)) std::abort();
    }
    if (auto record = parse_record(text)) {
        auto again = parse_record(encode_record(*record));
        if (!again || !(*again == *record)) std::abort();
    }
    return 0;
}
