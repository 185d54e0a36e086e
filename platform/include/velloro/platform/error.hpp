// error.hpp — the platform library's one error type, and the I/O error it carries.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velloro::platform {

// An operating-system error number, or an error with a message of its own.
// Displays as "<strerror> (os error N)" or as the message.
class IoError {
public:
    static IoError from_errno(int code);
    static IoError last_os_error();  // from the current errno
    static IoError other(std::string message);
    std::optional<int> raw_os_error() const noexcept { return code_; }
    std::string display() const;
    std::string debug() const;

private:
    std::optional<int> code_;
    std::string message_;
};

// "<message for code> (os error N)"; the words are always English.
std::string os_error_text(int code);

struct ProcessInspectionError {
    std::uint32_t process_id;
    std::string_view operation;
    IoError source;
};

class PlatformError {
public:
    enum class Kind { Unsupported, NotFound, UnmanagedDesktopConflict, AppxActivation, Invalid, ProcessInspection, Io };

    static PlatformError unsupported(std::string_view fixed_text) { return PlatformError(Kind::Unsupported, std::string(fixed_text)); }
    static PlatformError not_found(std::string text) { return PlatformError(Kind::NotFound, std::move(text)); }
    static PlatformError unmanaged_desktop_conflict() { return PlatformError(Kind::UnmanagedDesktopConflict, std::string()); }
    static PlatformError appx_activation(std::string text) { return PlatformError(Kind::AppxActivation, std::move(text)); }
    static PlatformError invalid(std::string text) { return PlatformError(Kind::Invalid, std::move(text)); }
    static PlatformError process_inspection(std::uint32_t pid, std::string_view operation, IoError source);
    static PlatformError io(IoError error);
    static PlatformError last_os_error() { return io(IoError::last_os_error()); }
    static PlatformError from_errno(int code) { return io(IoError::from_errno(code)); }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }
    // The display text, which is also its string conversion.
    std::string display() const;
    std::string debug() const;
    // The cause as the standard error interface reports it: ProcessInspection's source, Io's error, else none.
    std::optional<IoError> source() const;
    // The I/O error of an Io error.
    const IoError* io_error() const noexcept;

private:
    PlatformError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
    PlatformError(Kind kind, std::variant<std::string, IoError, ProcessInspectionError> payload)
        : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::variant<std::string, IoError, ProcessInspectionError> payload_;
};

inline std::string to_string(const PlatformError& e) { return e.display(); }

}  // namespace velloro::platform
