// launchd.hpp — where the launchd tool and the console device are. Both are fixed when the library
// is built (nothing at run time can point them elsewhere): on Linux they name the launchctl stand-in
// and the file whose owner stands for the owner of /dev/console.
#pragma once

namespace velloro::platform::launchd {

const char* launchctl_path() noexcept;
const char* console_path() noexcept;

}  // namespace velloro::platform::launchd
