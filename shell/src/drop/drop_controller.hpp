// drop_controller.hpp — every decision about files dropped onto window "main": which drops are left to
// the webview as they are, which are staged first (the drag held open meanwhile), which drag a late
// staging result still belongs to, and what the page is told. The live Web UI (loopback) is told
// the absolute paths of the files just before the webview performs the drop; no other page is, and
// only the live Web UI's drops are staged.
//
// It knows nothing of the toolkit: the webview and the system are reached through `DropPort`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velloro/framework/drop.hpp>

#include "drop/drop_staging.hpp"

namespace velloro::shell::drop {

using framework::DragId;

class DropPort {
public:
    virtual ~DropPort() = default;
    virtual std::string page_url() = 0;                        // what the webview shows ("" when unknown)
    virtual bool is_live_web_page(std::string_view url) = 0;  // the live Web UI, as page commands admit it
    virtual std::filesystem::path home() = 0;
    virtual void evaluate(const std::string& script) = 0;
    virtual void perform_held(DragId drag, std::optional<std::vector<std::string>> uris) = 0;
    virtual void cancel_held(DragId drag) = 0;
    virtual void request_data(DragId drag, const std::string& target,
                              std::function<void(std::optional<std::string>)> done) = 0;
    // `work` off the main thread, then `done` with its outcome on the main thread.
    virtual void in_background(std::function<StageOutcome()> work, std::function<void(StageOutcome)> done) = 0;
    virtual void diagnostic(std::string_view step, int error) = 0;
};

// One file URI of a uri-list, or the reason it is none.
struct FileUri {
    std::string path;  // percent-decoded
    bool local = false;  // host empty or "localhost"
};
// The URIs of a text/uri-list (comments and blank lines left out).
std::vector<std::string> uri_list_entries(std::string_view uri_list);
// A "file:" URI's path; nothing for any other URI or a malformed escape.
std::optional<FileUri> file_uri(std::string_view uri);
std::string file_uri_of(const std::filesystem::path& path);

// The files to stage, or nothing: the drag must offer nothing but files (no markup, rich text or
// file promises), every URI must be a local file URI with a clean path, and at least one file must lie
// in a protected root.
std::optional<std::vector<DropFile>> scan(const framework::DropOffer& offer, const std::vector<std::string>& uris,
                                          const std::filesystem::path& home);

// "window.__velloroReportDroppedPaths?.([...]);" for the first 256 paths that qualify.
std::string report_script(const std::vector<std::string>& paths);

class DropController : public std::enable_shared_from_this<DropController> {
public:
    DropController(std::filesystem::path stage, std::shared_ptr<DropPort> port)
        : stage_(std::move(stage)), port_(std::move(port)) {}

    void entered(DragId drag);
    // Whether the webview hears the leave.
    bool exited(DragId drag);
    framework::DropDecision dropped(const framework::DropOffer& offer);

    std::uint64_t generation() const noexcept { return generation_; }
    std::optional<DragId> pending_drag() const noexcept;

private:
    struct Pending {
        std::uint64_t id;
        DragId drag;
    };
    struct Job;
    void end_pending();
    void fetch_image(std::shared_ptr<Job> job, std::vector<std::string> targets);
    void start_background(std::shared_ptr<Job> job);
    void complete(std::shared_ptr<Job> job, StageOutcome outcome);
    framework::DropDecision finish(const std::string& page, const std::filesystem::path& batch,
                                   const std::vector<std::string>& file_paths, const StageOutcome& outcome);
    void report(const std::string& page, const std::vector<std::string>& paths);

    std::filesystem::path stage_;
    std::shared_ptr<DropPort> port_;
    std::uint64_t generation_ = 0;
    std::optional<Pending> pending_;
    std::uint64_t next_pending_ = 1;
};

}  // namespace velloro::shell::drop
