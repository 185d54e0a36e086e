/*
 * Builds the platform's error values and turns them into text. An IoError holds either an errno
 * code or a message of its own; a PlatformError holds a kind and a payload that fits it. display()
 * gives the wording for people, while debug() also shows the structure, and the PlatformError
 * versions call those of the IoError inside.
 */
#include "velloro/platform/error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace velloro::platform {

std::string os_error_text(int code) {
    // The description is null for a number glibc does not know. Code 2 gives "No such file or
    // directory (os error 2)".
    const char* words = ::strerrordesc_np(code);
    return fmt::format("{} (os error {})", words ? words : "Unknown error", code);
}

IoError IoError::from_errno(int code) {
    IoError e;
    e.code_ = code;
    return e;
}

// errno is overwritten by later calls, so this has to run directly after the one that failed.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::other(std::string message) {
    IoError e;
    e.message_ = std::move(message);
    return e;
}

// The code decides: message_ is used only when no code was set.
std::string IoError::display() const { return code_ ? os_error_text(*code_) : message_; }

std::string IoError::debug() const {
    if (code_) {
        // The symbolic name serves as the kind, so code 2 prints kind: ENOENT.
        const char* name = ::strerrorname_np(*code_);
        return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", *code_, name ? name : "Other",
                           ::strerrordesc_np(*code_) ? ::strerrordesc_np(*code_) : "Unknown error");
    }
    return fmt::format("Custom {{ error: \"{}\" }}", message_);
}

PlatformError PlatformError::process_inspection(std::uint32_t pid, std::string_view operation, IoError source) {
    return PlatformError(Kind::ProcessInspection, ProcessInspectionError{pid, operation, std::move(source)});
}

PlatformError PlatformError::io(IoError error) { return PlatformError(Kind::Io, std::move(error)); }

std::string PlatformError::display() const {
    switch (kind_) {
        case Kind::UnmanagedDesktopConflict:
            return "Codex Desktop is already running outside velloro; completely quit it before starting velloro";
        case Kind::ProcessInspection: {
            const auto& p = std::get<ProcessInspectionError>(payload_);
            return fmt::format("{} while inspecting PID {}: {}", p.operation, p.process_id, p.source.display());
        }
        case Kind::Io:
            return std::get<IoError>(payload_).display();
        default:
            // The kinds not listed above carry a plain string. A new kind with another payload
            // needs its own case, or std::get throws.
            return std::get<std::string>(payload_);
    }
}

std::string PlatformError::debug() const {
    // Indexed by the numeric value of kind_, so the order has to follow the enum and a new kind
    // needs an entry here.
    static constexpr const char* names[] = {"Unsupported", "NotFound", "UnmanagedDesktopConflict",
                                            "AppxActivation", "Invalid", "ProcessInspection", "Io"};
    const char* name = names[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::UnmanagedDesktopConflict:
            return name;
        case Kind::ProcessInspection: {
            const auto& p = std::get<ProcessInspectionError>(payload_);
            return fmt::format("{} {{ process_id: {}, operation: \"{}\", source: {} }}", name, p.process_id,
                               p.operation, p.source.debug());
        }
        case Kind::Io:
            return fmt::format("{}({})", name, std::get<IoError>(payload_).debug());
        default:
            return fmt::format("{}(\"{}\")", name, std::get<std::string>(payload_));
    }
}

// Returns a copy of the underlying error; kinds with only a text have none.
std::optional<IoError> PlatformError::source() const {
    if (kind_ == Kind::ProcessInspection) return std::get<ProcessInspectionError>(payload_).source;
    if (kind_ == Kind::Io) return std::get<IoError>(payload_);
    return std::nullopt;
}

// Unlike source(), this leaves out the error inside a process inspection. The pointer refers into
// this object and lasts no longer than its payload.
const IoError* PlatformError::io_error() const noexcept {
    return kind_ == Kind::Io ? &std::get<IoError>(payload_) : nullptr;
}

}  // namespace velloro::platform
