// independent_service.hpp — the updater registers itself as independent of the service tree it
// stops, so that the tree observation never counts or stops it; the record's format and its reader
// are in velloro/platform/independent_service.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>

#include "velloro/platform/error.hpp"
#include "velloro/platform/independent_service.hpp"

namespace velloro::platform::updater {

namespace independent_service {

// Owns the record of the calling process; destroying it removes the record (quietly, also when it is gone).
class IndependentServiceRegistration {
public:
    IndependentServiceRegistration(IndependentServiceRegistration&& other) noexcept;
    IndependentServiceRegistration& operator=(IndependentServiceRegistration&& other) noexcept;
    ~IndependentServiceRegistration();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend std::expected<IndependentServiceRegistration, PlatformError> register_independent_service();
    explicit IndependentServiceRegistration(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;  // empty once moved from
};

// Writes the record of this process: the directory made 0700, the file created exclusively with
// mode 0600 and synced before the registration counts. A record whose write failed is taken away.
std::expected<IndependentServiceRegistration, PlatformError> register_independent_service();

}  // namespace independent_service

namespace process {

// The executable of a live process, from its snapshot.
std::expected<std::filesystem::path, PlatformError> process_executable_path(std::uint32_t pid);

}  // namespace process

}  // namespace velloro::platform::updater
