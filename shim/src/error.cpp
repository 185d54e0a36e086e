/*
 * Renders an error for debugging: the text is quoted and escaped, and kinds other than Message put
 * their name around it.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace velloro::shim {

std::string Error::debug() const {
    switch (kind_) {
        case Kind::OtherDesktopOwnsRuntime: return fmt::format("OtherDesktopOwnsRuntime({:?})", text_);
        case Kind::Io: return fmt::format("Io({:?})", text_);
        case Kind::Message: break;
    }
    return fmt::format("{:?}", text_);
}

}  // namespace velloro::shim
