// descriptors.hpp — the records other processes publish while the updater restarts the product: the
// launcher's runtime descriptor and the readiness records of the desktop program, the Host Runtime
// and the Web service. Each is read bounded (a regular file of at most 16 KiB, a link refused); only a
// missing file reads as absent, a damaged one is an error.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace velloro::updater::restart {

struct DesktopDescriptor {
    std::uint8_t schema_version = 0;
    std::uint32_t launcher_pid = 0;
    std::uint16_t control_port = 0;
    std::string nonce;

    // Schema 1, a launcher and a port, and a nonce of 32 lower-case hexadecimal digits.
    bool valid() const;
};

struct ShellOwner {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    std::filesystem::path executable;
    std::string version;
};

struct ServiceOwner {
    std::uint32_t pid = 0;
    std::uint64_t started_at_micros = 0;
    std::filesystem::path executable;
    std::filesystem::path runtime;
    std::string version;
};

struct WebOwner {
    std::uint32_t web_pid = 0;
    std::string address;
    ServiceOwner owner;
};

// One reader for each record type.
template <class Record> Result<std::optional<Record>> read_descriptor(const std::filesystem::path& path);

extern template Result<std::optional<DesktopDescriptor>> read_descriptor(const std::filesystem::path&);
extern template Result<std::optional<ShellOwner>> read_descriptor(const std::filesystem::path&);
extern template Result<std::optional<ServiceOwner>> read_descriptor(const std::filesystem::path&);
extern template Result<std::optional<WebOwner>> read_descriptor(const std::filesystem::path&);

}  // namespace velloro::updater::restart
