// plist_nesting.hpp — how deeply a property list nests, measured without building it. libplist's
// readers recurse once per level (the binary one also walks every ancestor at each level) and copy
// an object each time it is referenced, so a document is measured before they are given it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velloro::platform::plist_nesting {

enum class Verdict {
    Within,     // fits both limits (or is too malformed to measure: the reader will refuse it)
    TooDeep,    // containers (XML: elements) nest deeper than the depth limit
    TooLarge,   // a binary list whose shared references expand to more values than the limit
    Malformed,  // a binary list whose objects cannot be followed, or that contains itself
};

struct Limits {
    std::size_t depth;
    std::uint64_t values;
};

// A binary property list starts with "bplist00"; anything else is read as XML.
bool is_binary(std::string_view bytes);

Verdict measure(std::string_view bytes, Limits limits);

}  // namespace velloro::platform::plist_nesting
