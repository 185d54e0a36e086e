/*
 * Decides what happens to a drop and carries a held one to its end. `dropped` either answers at
 * once or stages protected files: a quick first pass, then if needed an image request and
 * background work while the drag is held. Late results come back through `complete`, which
 * compares the pending id, the generation and the page before it acts. Both the immediate and the
 * late route end in `finish`, which tells the page the paths and picks the decision. Controller
 * state is touched only outside the background work, so it has no lock.
 */
#include "drop/drop_controller.hpp"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>
#include <velloro/platform/json.hpp>
#include <velloro/platform/utf8.hpp>

#include "web/navigation.hpp"
#include "web/web_url.hpp"

namespace velloro::shell::drop {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t report_limit = 256;
constexpr std::size_t report_path_limit = 4096;  // UTF-16 units

// A drag that offers any of these is not a plain drag of files: markup, rich text, web archives and
// file promises (XdndDirectSave0 here).
constexpr std::string_view excluded_types[] = {
    "text/html", "text/rtf", "text/richtext", "application/rtf", "com.apple.webarchive",
    "com.apple.pasteboard.promised-file-url", "NSFilesPromisePboardType", "XdndDirectSave0"};

// Gives -1 for a character that is no hex digit, which `file_uri` tests before it combines two
// digits.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) ==
                                                                std::tolower(static_cast<unsigned char>(y)); });
}

// The code points of valid UTF-8, or nothing.
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
    // The decoding below relies on this check: it trusts the lead byte for the length and reads
    // the following bytes without a bounds test.
    if (!platform::is_valid_utf8(s)) return std::nullopt;
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// Covers DEL and the C1 range 0x80 to 0x9F as well as the low controls. `report_script` uses a
// narrower test that lets C1 through.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool offers(const framework::DropOffer& offer, std::string_view type) {
    return std::ranges::find(offer.targets, type) != offer.targets.end();
}

}  // namespace

std::vector<std::string> uri_list_entries(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        // Lines end at "\n" and the trimming below takes off the "\r" of a CRLF list. A last line
        // without a line end still counts.
        const auto end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.empty() && line.front() != '#') out.emplace_back(line);
    }
    return out;
}

std::optional<FileUri> file_uri(std::string_view uri) {
    if (uri.size() < 7 || !iequals(uri.substr(0, 7), "file://")) return std::nullopt;
    std::string_view rest = uri.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    std::string_view encoded = rest.substr(slash);
    // The query and fragment are cut before decoding, so an escaped "%3F" or "%23" stays part of
    // the file name.
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    FileUri out;
    out.local = host.empty() || iequals(host, "localhost");
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            out.path.push_back(encoded[i]);
            continue;
        }
        // Both digits must lie inside the string, so a trailing "%4" makes the whole URI invalid.
        // "%41" gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= encoded.size() || hex(encoded[i + 1]) < 0 || hex(encoded[i + 2]) < 0) return std::nullopt;
        out.path.push_back(static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2])));
        i += 2;
    }
    return out;
}

std::string file_uri_of(const fs::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            out += {'%', digits[c >> 4], digits[c & 15]};
    }
    return out;
}

std::optional<std::vector<DropFile>> scan(const framework::DropOffer& offer, const std::vector<std::string>& uris,
                                          const fs::path& home) {
    if (uris.empty() || !offers(offer, "text/uri-list")) return std::nullopt;
    for (auto type : excluded_types)
        if (offers(offer, type)) return std::nullopt;
    std::vector<DropFile> files;
    bool any_protected = false;
    for (const auto& uri : uris) {
        const auto file = file_uri(uri);
        // One unfit URI gives up staging for the whole drop; the list is never staged in part.
        if (!file || !file->local) return std::nullopt;
        const auto points = code_points(file->path);
        if (!points || std::ranges::any_of(*points, is_control)) return std::nullopt;
        DropFile d;
        d.source = file->path;
        d.protected_root = protected_root(d.source, home);
        any_protected = any_protected || d.protected_root.has_value();
        files.push_back(std::move(d));
    }
    // Unprotected files in a mixed drop stay in the list and later keep their own paths. Only a
    // drop without any protected file needs no staging.
    if (!any_protected) return std::nullopt;
    return files;
}

std::string report_script(const std::vector<std::string>& paths) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const auto& path : paths) {
        // The limit counts accepted entries, so a skipped path does not use up a place.
        if (entries.size() == report_limit) break;
        const auto points = code_points(path);
        if (!points) continue;
        std::size_t units = 0;
        // A code point from 0x10000 up takes a surrogate pair in UTF-16, hence two units.
        for (char32_t c : *points) units += c >= 0x10000 ? 2 : 1;
        // A path that ends in "/" has an empty file name and is left out.
        const std::string name = fs::path(path).filename().string();
        if (units < 1 || units > report_path_limit || name.empty() ||
            std::ranges::any_of(*points, [](char32_t c) { return c < 0x20 || c == 0x7F; }))
            continue;
        entries.push_back({{"name", name}, {"path", path}});
    }
    // The optional call does nothing on a page that has not defined the function.
    return "window.__velloroReportDroppedPaths?.(" + platform::json::write_compact(entries) + ");";
}

// What a held drop carries across its asynchronous steps. `pending_id`, `generation` and `page`
// show whether the result is still wanted; `files` is shared with the background work, so the main
// thread leaves it alone until that work is done.
struct DropController::Job {
    std::uint64_t pending_id = 0;
    DragId drag = 0;
    std::uint64_t generation = 0;
    std::string page;
    fs::path batch;
    fs::path home;
    std::vector<std::string> file_paths;
    std::shared_ptr<std::vector<DropFile>> files;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

std::optional<DragId> DropController::pending_drag() const noexcept {
    if (!pending_) return std::nullopt;
    return pending_->drag;
}

void DropController::end_pending() {
    if (!pending_) return;
    const DragId drag = pending_->drag;
    // The hold is cleared before the port is called, so a call back into the controller would find
    // nothing pending.
    pending_.reset();
    port_->cancel_held(drag);
}

void DropController::entered(DragId) {
    // Raising the generation makes results of earlier drops stale, even where no hold was left to
    // cancel.
    ++generation_;
    end_pending();
}

bool DropController::exited(DragId drag) {
    // Another drag's exit while a drop is pending is not this drop's business.
    if (pending_ && pending_->drag != drag) return false;
    // Only an exit without a held drop returns true. With one, the hold is cancelled instead and
    // the caller must not forward the leave a second time.
    ++generation_;
    if (!pending_) return true;
    end_pending();  // the webview hears the leave from there
    return false;
}

void DropController::report(const std::string& page, const std::vector<std::string>& paths) {
    // A second barrier beside the live-page test in `dropped`: absolute paths go only to a page
    // whose host is loopback.
    const auto url = web::web_url::parse(page);
    if (url && web::navigation::is_loopback_host(*url)) port_->evaluate(report_script(paths));
}

framework::DropDecision DropController::finish(const std::string& page, const fs::path& batch,
                                               const std::vector<std::string>& file_paths, const StageOutcome& outcome) {
    using Kind = framework::DropDecision::Kind;
    // The batch directory stays on disk on success, because the URIs handed to the webview point
    // into it.
    if (outcome.staged) {
        std::vector<std::string> paths, uris;
        for (const auto& p : *outcome.staged) {
            paths.push_back(p.string());
            uris.push_back(file_uri_of(p));
        }
        report(page, paths);
        return {Kind::Webview, std::move(uris)};
    }
    port_->diagnostic(outcome.result.step, outcome.result.error);
    std::error_code ec;
    // A failure discards the whole batch, including files that were staged before the one that
    // failed.
    fs::remove_all(batch, ec);
    // Only a rejected source refuses the drop. After the other failures the webview gets the drop
    // with its original URIs, and the page is told the original paths.
    if (outcome.result.action == StageAction::Reject) return {Kind::Refuse, std::nullopt};
    report(page, file_paths);
    return {Kind::Webview, std::nullopt};
}

framework::DropDecision DropController::dropped(const framework::DropOffer& offer) {
    using Kind = framework::DropDecision::Kind;
    // Kept for the job, so that a later enter, leave or drop can be told from this one.
    const std::uint64_t generation = ++generation_;
    end_pending();
    const std::string page = port_->page_url();
    const auto url = web::web_url::parse(page);
    if (offer.from_application || !url || !web::web_url::is_web_scheme(url->scheme())) return {Kind::Webview, std::nullopt};
    // Paths and staged copies are for the live Web UI alone.
    if (!port_->is_live_web_page(page)) return {Kind::Webview, std::nullopt};

    const auto uris = uri_list_entries(offer.uri_list.value_or(""));
    std::vector<std::string> file_paths;
    for (const auto& uri : uris)
        if (auto f = file_uri(uri)) file_paths.push_back(f->path);
    const fs::path home = port_->home();
    auto files = scan(offer, uris, home);
    // Nothing to stage is no error: the webview takes the drop unchanged and the page hears the
    // original paths.
    if (!files) {
        report(page, file_paths);
        return {Kind::Webview, std::nullopt};
    }
    // Each drop gets a directory of its own, so removing one batch cannot touch the files of
    // another.
    const auto batch = private_directory(stage_);
    if (!batch) {
        port_->diagnostic("create batch directory", errno);
        report(page, file_paths);
        return {Kind::Webview, std::nullopt};
    }
    auto shared = std::make_shared<std::vector<DropFile>>(std::move(*files));
    FirstPass pass = first_pass(*shared, *batch, home);

    // The drag's one image serves a drag of one file only.
    std::vector<std::string> image_targets;
    const bool wants_image = std::ranges::any_of(*shared, [](const DropFile& f) { return f.wants_image; });
    if (wants_image && shared->size() == 1)
        for (std::string type : {"image/png", "image/tiff"})
            if (offers(offer, type)) image_targets.push_back(type);
    // Without an image to ask for, a source that permits no reading has no way forward, so the
    // drop fails now instead of being held. Files that merely wait for a retry still go to the
    // background.
    if (!pass.failed && !pass.staged && image_targets.empty())
        for (const auto& f : *shared)
            if (f.wants_image && f.result.action == StageAction::Image) {
                pass.failed = true;
                pass.result = f.result;
                break;
            }

    // Neither failed nor staged means that work remains: a byte copy, a retry or an image.
    if (!pass.failed && !pass.staged) {
        // The id comes from a counter, so a late answer to an old hold cannot match a newer one,
        // whatever the drag ids are.
        pending_ = Pending{next_pending_++, offer.drag};
        auto job = std::make_shared<Job>(
            Job{pending_->id, offer.drag, generation, page, *batch, home, file_paths, shared, pass.deadline});
        if (image_targets.empty()) start_background(job);
        else fetch_image(job, image_targets);
        return {Kind::Hold, std::nullopt};
    }
    // A failed pass may leave copies queued for earlier files; dropping them closes their source
    // descriptors.
    for (auto& f : *shared) f.pending_copy.reset();
    return finish(page, *batch, file_paths, StageOutcome{pass.staged, pass.result});
}

// Asks for one image type at a time and calls itself with the rest, so PNG is tried before TIFF
// and the first usable answer wins.
void DropController::fetch_image(std::shared_ptr<Job> job, std::vector<std::string> targets) {
    const std::string target = targets.front();
    targets.erase(targets.begin());
    port_->request_data(job->drag, target, [weak = weak_from_this(), job, target, rest = std::move(targets)](
                                               std::optional<std::string> data) mutable {
        auto self = weak.lock();
        if (!self) return;
        // The hold has ended meanwhile. `complete` sees the foreign id, so the empty outcome only
        // leads to removal of the batch.
        if (!self->pending_ || self->pending_->id != job->pending_id) return self->complete(job, {});
        DropFile& file = job->files->front();
        const bool tiff = target == "image/tiff";
        if (data && usable_image(*data, tiff, image_budget)) {
            file.image_data = std::move(*data);
            file.image_is_tiff = tiff;
        } else if (!rest.empty()) {
            return self->fetch_image(job, std::move(rest));
        }
        // With no image, a source refused for lack of permission ends here. One that was only not
        // ready goes on, since the background work tries the source itself again.
        if (!file.image_data && file.result.action == StageAction::Image) return self->complete(job, {std::nullopt, file.result});
        self->start_background(job);
    });
}

void DropController::start_background(std::shared_ptr<Job> job) {
    // The work captures the job alone and never the controller, whose state belongs to the main
    // thread.
    port_->in_background(
        [job] { return background_staging(*job->files, job->batch, job->home, job->deadline); },
        [weak = weak_from_this(), job](StageOutcome outcome) {
            if (auto self = weak.lock()) return self->complete(job, std::move(outcome));
            std::error_code ec;
            // With the controller gone nobody will use the staged files, so the batch is removed
            // here.
            fs::remove_all(job->batch, ec);
        });
}

void DropController::complete(std::shared_ptr<Job> job, StageOutcome outcome) {
    using Kind = framework::DropDecision::Kind;
    for (auto& f : *job->files) f.pending_copy.reset();
    const bool mine = pending_ && pending_->id == job->pending_id;
    // A result counts only for the same hold, the same generation and the page that received the
    // drop. After a navigation the paths would otherwise reach a different page.
    if (!mine || generation_ != job->generation || port_->page_url() != job->page) {
        std::error_code ec;
        fs::remove_all(job->batch, ec);
        // The drag is still held for this job and would stay so unless it is cancelled; a foreign
        // hold is left alone.
        if (mine) end_pending();
        return;
    }
    const auto decision = finish(job->page, job->batch, job->file_paths, outcome);
    // The drag id is copied out first, as the reset destroys it, and the reset comes before the
    // port call for the same reason as in `end_pending`.
    const DragId drag = pending_->drag;
    pending_.reset();
    if (decision.kind == Kind::Refuse) port_->cancel_held(drag);
    else port_->perform_held(drag, decision.uris);
}

}  // namespace velloro::shell::drop
