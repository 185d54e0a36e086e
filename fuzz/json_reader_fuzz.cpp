// The strict JSON reader: any bytes, then every kind of field read out of what parsed, as the
// record readers do.
#include <cstdint>
#include <string_view>

#include "velloro/platform/json.hpp"

using namespace velloro::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    (void)json::write_compact(json::to_document(*value));
    json::Record record(*value, "struct Fuzzed");
    (void)record.optional<std::string>("text");
    (void)record.optional<bool>("flag");
    (void)record.optional<std::uint64_t>("u64");
    (void)record.optional<std::uint32_t>("u32");
    (void)record.optional<std::int64_t>("i64");
    (void)record.optional<std::int32_t>("i32");
    (void)record.optional<double>("f64");
    if (const json::Value* nested = record.field("nested", false)) {
        json::Record inner(*nested, "struct Inner");
        (void)inner.required<std::string>("name");
        (void)inner.finish(true);
    }
    (void)record.finish(true);
    return 0;
}
