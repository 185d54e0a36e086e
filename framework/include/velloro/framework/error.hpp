// error.hpp — the framework's error value: one English text, shown as it is.
#pragma once
#include <string>

namespace velloro::framework {

struct Error {
    std::string message;
};

}  // namespace velloro::framework
