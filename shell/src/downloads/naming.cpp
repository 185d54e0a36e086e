/*
 * Turns untrusted name text into a single file name and builds the paths a download uses on disk.
 * Header values and URL segments are decoded first and sanitised afterwards, because decoding can
 * produce separators. The resulting name is fitted to the folder's limit and expanded into
 * numbered candidates, with lengths counted in bytes but cuts made between characters. Separately,
 * an id is reduced to a token for the hidden part file, which is created exclusively and removed
 * by its guard unless disarmed.
 */
#include "downloads/naming.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "downloads/ascii.hpp"
#include "app/text.hpp"
#include "velloro/platform/paths.hpp"
#include "velloro/platform/utf8.hpp"

namespace velloro::shell::downloads {
namespace fs = std::filesystem;
namespace {

using ascii::hex_digit;

// Strips quotes from each end independently, so an unbalanced quote goes too.
std::string_view trim_quotes(std::string_view s) {
    while (s.starts_with('"')) s.remove_prefix(1);
    while (s.ends_with('"')) s.remove_suffix(1);
    return s;
}

// The longest prefix of at most `bytes` bytes that ends on a character boundary, without trailing
// white space.
std::string cut_to(std::string_view s, std::size_t bytes) {
    std::size_t end = 0;
    // Stops at the first character that would cross the limit: cutting "aé" to 2 bytes gives "a",
    // since the second character ends at byte 3.
    for (const auto& cp : app::text::code_points(s)) {
        if (cp.offset + cp.length > bytes) break;
        end = cp.offset + cp.length;
    }
    return std::string(app::text::trim(s.substr(0, end)));
}

// Splits a file name at its last dot; a name whose only dot leads it has no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
    // "a.tar.gz" splits into "a.tar" and "gz", and ".profile" stays whole. "a." yields an empty
    // extension, which differs from none, so callers test for both.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

fs::path select_download_dir(const std::optional<fs::path>& downloads, const fs::path& home) {
    if (!downloads) return home;
    std::error_code ec;
    if (fs::is_directory(*downloads, ec)) return *downloads;
    // create_directories returns false when the folder already exists, so the second test accepts
    // one that appeared since the first.
    if (fs::create_directories(*downloads, ec) || fs::is_directory(*downloads, ec)) return *downloads;
    return home;
}

std::optional<std::string> sanitize_filename(std::string_view input) {
    std::string kept;
    for (const auto& cp : app::text::code_points(input)) {
        if (cp.value < 0x20 || (cp.value >= 0x7f && cp.value <= 0x9f)) continue;
        // A real U+FFFD takes three bytes in UTF-8, so a length of one marks a byte that did not
        // decode. Writing the full encoding instead of that byte keeps the result valid UTF-8.
        if (cp.value == 0xfffd && cp.length == 1) kept += "\xEF\xBF\xBD";
        else kept.append(input.substr(cp.offset, cp.length));
    }
    // Trims after the control characters are gone, since removing them can expose white space at
    // the ends. The "." and ".." tests then see the final text.
    const std::string_view name = app::text::trim(kept);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // A name with a separator or colon is refused whole and not reduced to its last part: "../a"
    // gives nothing, not "a".
    if (name.find_first_of("/\\:") != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> decode_url_basename(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out.push_back(segment[i]);
            continue;
        }
        // An escape needs two characters after the percent sign, so "ab%4" is rejected and not
        // kept literally.
        if (i + 2 >= segment.size()) return std::nullopt;
        const char a = segment[i + 1], b = segment[i + 2];
        int value;
        // A plus sign may stand in for the first digit: "%+5" yields byte 5, while a plus outside
        // an escape is copied unchanged.
        if (a == '+' && hex_digit(b) >= 0) value = hex_digit(b);
        else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) value = hex_digit(a) * 16 + hex_digit(b);
        else return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    // Validity is checked on the whole result, because one character may be spread over several
    // escapes, as in "%C3%A9".
    if (out.empty() || !platform::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> parse_content_disposition_filename(std::string_view value) {
    // Both forms are collected before choosing, so their order in the header does not matter.
    // Within one form the last usable value wins, and an unusable one leaves the earlier value in
    // place.
    std::optional<std::string> extended, plain;
    for (;;) {
        const std::size_t semi = value.find(';');
        const std::string_view piece = value.substr(0, semi);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view name = app::text::trim(piece.substr(0, eq));
            const std::string_view param = app::text::trim(piece.substr(eq + 1));
            if (ascii::equals_ignoring_case(name, "filename*")) {
                std::string_view encoded = trim_quotes(param);
                // Drops the seven-byte charset prefix. Another charset label before two single
                // quotes is dropped as well, but the decoded bytes must still be UTF-8.
                if (encoded.starts_with("UTF-8''") || encoded.starts_with("utf-8''")) encoded.remove_prefix(7);
                else if (const std::size_t quotes = encoded.find("''"); quotes != std::string_view::npos)
                    encoded.remove_prefix(quotes + 2);
                if (auto decoded = decode_url_basename(encoded))
                    if (auto name = sanitize_filename(*decoded)) extended = std::move(name);
            } else if (ascii::equals_ignoring_case(name, "filename")) {
                std::string unescaped;
                const std::string_view quoted = trim_quotes(param);
                for (std::size_t i = 0; i < quoted.size(); ++i) {
                    // Only an escaped quote is unescaped. Other backslashes stay, and sanitising
                    // then refuses the name.
                    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '"') {
                        unescaped.push_back('"');
                        ++i;
                    } else {
                        unescaped.push_back(quoted[i]);
                    }
                }
                if (auto name = sanitize_filename(unescaped)) plain = std::move(name);
            }
        }
        if (semi == std::string_view::npos) break;
        value.remove_prefix(semi + 1);
    }
    return extended ? extended : plain;
}

std::size_t name_max_of(const fs::path& folder) {
    // pathconf gives -1 both on error and when there is no fixed limit, and either case falls back
    // to the default.
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : default_name_max;
}

std::string fit_name_length(std::string_view name, std::size_t name_max) {
    if (name.size() <= name_max) return std::string(name);
    const auto [stem, extension] = split_extension(name);
    // Requires room for the dot and at least one stem byte. With a limit of 10, "abcdefghij.txt"
    // keeps 6 stem bytes and becomes "abcdef.txt"; an extension that is too long is cut along with
    // the rest.
    if (extension && !extension->empty() && extension->size() + 1 < name_max) {
        const std::string short_stem = cut_to(stem, name_max - extension->size() - 1);
        if (!short_stem.empty()) return short_stem + "." + std::string(*extension);
    }
    return cut_to(name, name_max);
}

std::optional<fs::path> candidate_path(const fs::path& folder, std::string_view name, std::uint32_t n,
                                       std::size_t name_max) {
    const fs::path base = folder / fs::path(std::string(name));
    // Candidate 0 is the name unchanged, with no shortening, so a caller that needs it within the
    // limit fits it beforehand.
    if (n == 0) return base.is_absolute() ? std::optional(base) : std::nullopt;
    const std::string file_name = base.filename().string();
    if (file_name.empty() || file_name == "." || file_name == "..") return std::nullopt;
    const auto [stem_bytes, extension_bytes] = split_extension(file_name);
    // Converts before measuring, since replacing invalid bytes can lengthen the text.
    std::string stem = platform::utf8_lossy(stem_bytes);
    const std::string extension = extension_bytes ? platform::utf8_lossy(*extension_bytes) : std::string();
    const std::string suffix = fmt::format(" ({})", n) + (extension.empty() ? std::string() : "." + extension);
    // With "report.pdf", n = 2 and a limit of 12, the suffix " (2).pdf" takes 8 bytes, so the stem
    // is cut to 4 and the result is "repo (2).pdf". The number and extension are never cut.
    if (stem.size() + suffix.size() > name_max && suffix.size() < name_max) {
        std::string short_stem = cut_to(stem, name_max - suffix.size());
        if (!short_stem.empty()) stem = std::move(short_stem);
    }
    const fs::path candidate = base.parent_path() / (stem + suffix);
    if (!candidate.is_absolute()) return std::nullopt;
    return candidate;
}

// Different ids can share a token: "a/b" and "ab" both give "ab". The collision number in the file
// name keeps their part files apart.
std::string part_file_token(std::string_view id) {
    std::string token;
    for (char c : id) {
        if (token.size() == 48) break;
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (allowed) token.push_back(c);
    }
    return token.empty() ? "item" : token;
}

std::string part_file_name(std::string_view token, std::uint32_t n) {
    return n == 0 ? fmt::format(".velloro-{}.part", token) : fmt::format(".velloro-{}-{}.part", token, n);
}

std::expected<PartFile, IoError> create_part_file(const fs::path& folder, std::string_view id) {
    const std::string token = part_file_token(id);
    for (std::uint32_t n = 0; n < 1'000; ++n) {
        fs::path path = folder / part_file_name(token, n);
        // O_EXCL makes creation the collision test, so an existing part file is neither opened nor
        // truncated.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return PartFile{std::move(fd), std::move(path)};
        // Only a taken name is worth another number; an error such as a missing folder would recur
        // for each one.
        if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
    }
    return std::unexpected(IoError::other("could not allocate unique temporary download file"));
}

PartFileGuard::~PartFileGuard() {
    // Removal goes by path, so disarm once the part file has its final name: the old name is then
    // free, and another download may have created its own file there.
    if (armed_) ::unlink(path_.c_str());
}

}  // namespace velloro::shell::downloads
