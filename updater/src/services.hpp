// services.hpp — before the installed files are replaced, the installed launcher stops the product's
// services ("stop-for-update") as a supervised child with a time limit. Its output goes to two private
// capture files beside the status file: on success the standard output is kept for the status file,
// on failure or time-out both streams are printed and summarised into the error.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "request.hpp"
#include "result.hpp"
#include "velloro/platform/unique_fd.hpp"

namespace velloro::updater::services {

// Names capture files uniquely within the process.
extern std::atomic<std::uint64_t> NEXT_CAPTURE_ID;

// ".stop-for-update-{label}-{pid}-{id}.tmp", created exclusively with mode 0600; removed when released.
class TempOutputFile {
public:
    // In `directory` when it is an existing directory, else in the system's temporary directory.
    static Result<TempOutputFile> create(const std::filesystem::path& directory, std::string_view label);
    TempOutputFile(TempOutputFile&& other) noexcept;
    TempOutputFile& operator=(TempOutputFile&&) = delete;
    ~TempOutputFile();

    const std::filesystem::path& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    // What was written so far, from the start, at most 64 KiB, invalid UTF-8 replaced.
    std::string read_lossy() const;

private:
    TempOutputFile(std::filesystem::path path, platform::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    platform::UniqueFd fd_;
};

// The launcher's standard output when it stopped the services and printed anything; nothing when it
// stopped them silently.
Result<std::optional<std::string>> stop_with_timeout(const request::UpdateRequest& request,
                                                     std::chrono::nanoseconds limit);

// "60s" for whole seconds, else "1500ms".
std::string format_timeout(std::chrono::nanoseconds duration);
// Standard error's lines, then standard output's, trimmed and joined with " | ", cut at 300 characters.
std::string summarize_timeout_output(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace velloro::updater::services
