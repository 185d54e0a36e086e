// wait.hpp — reaping one child: blocking, non-blocking, or with a time limit (through its pidfd).
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <sys/types.h>

#include "velloro/platform/error.hpp"

namespace velloro::platform::linux_wait {

std::expected<int, IoError> wait_blocking(pid_t pid);
std::expected<std::optional<int>, IoError> wait_nonblocking(pid_t pid);
std::expected<std::optional<int>, IoError> wait_with_limit(pid_t pid, std::chrono::milliseconds limit);

}  // namespace velloro::platform::linux_wait
