// error.hpp — the shim's one error value: an English sentence, plus what callers test for
// (the other-desktop refusal, an I/O error number).
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "velloro/platform/error.hpp"

namespace velloro::shim {

class Error {
public:
    enum class Kind { Message, OtherDesktopOwnsRuntime, Io };

    static Error message(std::string text) { return Error(Kind::Message, std::move(text), std::nullopt); }
    // Another live desktop app holds the Host Runtime; admission of an external caller declines on it.
    static Error other_desktop_owns_runtime(std::string text) {
        return Error(Kind::OtherDesktopOwnsRuntime, std::move(text), std::nullopt);
    }
    // An I/O error with its own text and the error number it stands for (its kind).
    static Error io(std::string text, std::optional<int> os_error) { return Error(Kind::Io, std::move(text), os_error); }
    static Error from_io(const platform::IoError& e) { return io(e.display(), e.raw_os_error()); }
    static Error from_errno(int code) { return from_io(platform::IoError::from_errno(code)); }
    static Error last_os_error() { return from_io(platform::IoError::last_os_error()); }
    static Error from_platform(const platform::PlatformError& e) {
        if (const auto* io_error = e.io_error()) return from_io(*io_error);
        return message(e.display());
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& display() const noexcept { return text_; }
    std::optional<int> os_error() const noexcept { return os_error_; }
    bool is_other_desktop() const noexcept { return kind_ == Kind::OtherDesktopOwnsRuntime; }
    // Debug form of the other-desktop refusal: the type name, then the quoted text.
    std::string debug() const;

private:
    Error(Kind kind, std::string text, std::optional<int> os_error)
        : kind_(kind), text_(std::move(text)), os_error_(os_error) {}
    Kind kind_;
    std::string text_;
    std::optional<int> os_error_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::message(std::move(text))); }
inline std::unexpected<Error> fail(const platform::PlatformError& e) {
    return std::unexpected(Error::from_platform(e));
}

}  // namespace velloro::shim
