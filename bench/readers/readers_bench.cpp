// readers_bench — how long the readers of outside files take on large and hostile inputs, as the
// median of a few rounds:
//   1. the strict JSON reader on objects of distinct keys (869 KB and 1.8 MB, the sizes of a large
//      record and of a large notification settings file);
//   2. the official app's bundle inspection with an Info.plist that nests 100,000 levels (XML and
//      binary), that shares one array 2^40 times (binary), or that is 1 MiB of ordinary keys.
// Usage: readers_bench [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plist_fixtures.hpp"
#include "temp_files.hpp"
#include "velloro/platform/codex_desktop.hpp"
#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"

namespace fs = std::filesystem;
namespace vp = velloro::platform;
using Clock = std::chrono::steady_clock;

namespace {

// The times are sorted and the element at index size/2 is returned: with 5 rounds the third
// fastest, with 4 the slower of the middle two. At least one round is required, since an empty
// list has no such element; main clamps the count for that reason.
double median_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Each generated entry ends in a comma, which JSON forbids before the closing brace, so a last
// entry without one is added after the loop. The length is tested before an entry is appended, so
// the text ends slightly above the requested size. Entry 1234 reads "setting-00001234":234.
std::string object_of_size(std::size_t bytes) {
    std::string text = "{";
    for (std::size_t i = 0; text.size() < bytes; ++i) text += fmt::format("\"setting-{:08}\":{},", i, i % 1000);
    text += "\"last\":0}";
    return text;
}

// Truncation lets main rewrite the same Info.plist for each case. The mode counts only when the
// file is created, and the umask may clear some of its bits.
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
    vp::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd || !vp::fd_io::write_all(fd.get(), bytes)) {
        std::fprintf(stderr, "readers_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// The extra text lands inside the top-level dict, after the four identifying entries, so it has to
// begin with a key element.
std::string xml_info(const std::string& extra) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>com.openai.codex</string>\n"
           "<key>CFBundleExecutable</key><string>Codex</string>\n"
           "<key>CFBundleShortVersionString</key><string>26.1.0</string>\n"
           "<key>CFBundleVersion</key><string>1234</string>\n" +
           extra + "</dict>\n</plist>\n";
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, which max turns into one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("median of %d rounds\n", rounds);

    for (std::size_t bytes : {std::size_t{869'000}, std::size_t{1'800'000}}) {
        const std::string text = object_of_size(bytes);
        const double ms = median_ms(rounds, [&] {
            if (!vp::json::parse(text)) std::exit(1);
        });
        std::printf("json object of %zu bytes: %.1f ms\n", text.size(), ms);
    }

    const velloro::testing::TempDir dir("velloro-readers-bench");
    const fs::path app = dir.path() / "Codex.app";
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. The seven bytes are the ELF magic, then 64-bit class, little-endian data and
    // version 1.
    const std::string elf("\x7f" "ELF\x02\x01\x01", 7);
    for (const char* executable : {"Contents/MacOS/Codex", "Contents/Resources/codex"}) {
        fs::create_directories((app / executable).parent_path());
        write_file(app / executable, elf, 0755);
    }
    write_file(app / "Contents/Resources/app.asar", "asar");

    std::string keys;
    for (std::size_t i = 0; keys.size() < 1'000'000; ++i) keys += fmt::format("<key>k{}</key><string>v{}</string>\n", i, i);
    std::string deep_xml;
    // Only start tags are added, 7 bytes each, so the nesting alone takes 700,000 bytes.
    for (int i = 0; i < 100'000; ++i) deep_xml += "<array>";
    const struct {
        const char* name;
        std::string bytes;
    } lists[] = {
        {"XML nested 100,000 levels", xml_info("<key>Deep</key>" + deep_xml)},
        {"binary nested 100,000 levels", velloro::testing::binary_plist_chain(100'000, 1)},
        {"binary sharing one array 2^40 times", velloro::testing::binary_plist_chain(41, 2)},
        {"XML of 1 MB ordinary keys", xml_info(keys)},
    };
    for (const auto& l : lists) {
        // Written outside the timed function, so the cost of creating the input is not measured.
        write_file(app / "Contents/Info.plist", l.bytes);
        std::string outcome;
        const double ms = median_ms(rounds, [&] {
            auto r = vp::discover_codex_desktop_from_root(app);
            // A rejected bundle is a result to print, not a reason to stop. Only the text after
            // the last ": " is kept, so "a: b: c" becomes "c".
            outcome = r ? "valid" : r.error().display().substr(r.error().display().rfind(": ") + 2);
        });
        std::printf("Info.plist, %s (%zu bytes): %.2f ms (%s)\n", l.name, l.bytes.size(), ms, outcome.c_str());
    }
    return 0;
}
