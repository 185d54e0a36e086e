/*
 * Pins down how an update request is read from disk and judged. A fixture builds one valid npm
 * request as ordered JSON, a test edits its copy, and request::parse reads the result back from a
 * file in a temporary folder. Failures are compared by their text, so the wording and the order of
 * the checks both count. Requests that parse show the defaults, the positional array form and the
 * derived paths. The version, digest and executable rules are called directly, without a file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

#include "request.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace request = velloro::updater::request;
using nlohmann::ordered_json;

namespace {

// Parsing looks at the form of a digest and not at the file it belongs to: the disk image request
// below is accepted with these 64 letters although its image holds just five bytes of text.
const std::string digest(64, 'a');

// Files a valid request names, in a folder of the test's own.
struct RequestFixture {
    // Must stay the first member: members are initialised in the order they are declared, and the
    // paths below ask dir for its folder.
    TempDir dir{"velloro-request"};
    fs::path launcher_script = dir.path() / "velloro.js";
    fs::path dmg = dir.path() / "velloro.dmg";
    fs::path request_file = dir.path() / "request.json";
    // The fixture creates neither state nor update, so the absence of this file's folder later
    // shows that a refused request created nothing there.
    fs::path status = dir.path() / "state" / "update" / "status.json";

    // The runtime descriptor, the data directory and the package root stay missing, and the
    // request still parses, so parse does not ask for them to exist.
    RequestFixture() {
        write_text(launcher_script, "// launcher\n");
        write_text(dmg, "image");
    }

    // Returns a fresh object, so an edit in one case cannot reach the next. The order of the keys
    // matters: the array form below is made from the values alone, in this order.
    ordered_json npm_request() const {
        return {{"schema_version", 1},
                {"version", "0.49.1"},
                {"wait_pid", 1},
                {"wait_executable", launcher.string()},
                {"runtime_descriptor_path", (dir.path() / "runtime.json").string()},
                {"restart_target", "desktop"},
                {"restart_desktop_shell", false},
                {"data_directory", (dir.path() / "data").string()},
                {"service_managed", false},
                {"status_path", status.string()},
                {"installation",
                 {{"kind", "npm"},
                  {"node_path", node.string()},
                  {"npm_cli_path", npm_cli.string()},
                  {"npm_launcher_path", launcher_script.string()},
                  {"npm_package_root", (dir.path() / "lib/node_modules/@velloro/cli-linux-x64").string()}}}};
    }

    ordered_json dmg_installation() const {
        return {{"kind", "macos-dmg"},
                {"dmg_path", dmg.string()},
                {"artifact_sha256", digest},
                {"app_path", (dir.path() / "Applications/velloro.app").string()}};
    }

    velloro::updater::Result<request::UpdateRequest> parse(const ordered_json& j) const {
        write_text(request_file, j.dump());
        return request::parse(request_file);
    }
};

}  // namespace

// The first case spoils two fields to fix the order of the checks: with schema 2 and version x,
// the schema is reported.
TEST(UpdateRequest, EachCheckFailsWithItsTextAndNothingIsWritten) {
    RequestFixture f;
    const std::string d = f.dir.path().string();
    using Edit = std::function<void(ordered_json&)>;
    // The Windows and Linux cases hold relative paths and one-letter digests, yet the error names
    // the platform, so that check comes first. The data directory becomes required by the web
    // target, a desktop shell restart or managed services, one case for each.
    const struct {
        const char* name;
        Edit edit;
        // Compared as the beginning of the message, because errors from reading the JSON can go on
        // with a line and column.
        std::string error;
    } cases[] = {
        {"schema before version", [](auto& j) { j["schema_version"] = 2, j["version"] = "x"; },
         "unsupported update request schema version 2"},
        {"version", [](auto& j) { j["version"] = "1.2"; }, "update version must be semantic version major.minor.patch"},
        {"wait pid 0", [](auto& j) { j["wait_pid"] = 0; }, "wait PID must identify the live Launcher"},
        {"wait pid self", [](auto& j) { j["wait_pid"] = ::getpid(); }, "wait PID must identify the live Launcher"},
        {"launcher relative", [](auto& j) { j["wait_executable"] = "velloro"; },
         "Launcher executable must be an absolute path"},
        {"launcher missing", [&](auto& j) { j["wait_executable"] = d + "/none"; },
         fmt::format("Launcher executable '{}/none' is not a file", d)},
        {"descriptor", [](auto& j) { j["runtime_descriptor_path"] = "runtime.json"; },
         "runtime descriptor path must be an absolute path"},
        {"status", [](auto& j) { j["status_path"] = "status.json"; }, "update status path must be an absolute path"},
        {"data relative", [](auto& j) { j["data_directory"] = "data"; },
         "service data directory must be an absolute path"},
        {"web without data", [](auto& j) { j.erase("data_directory"), j["restart_target"] = "web"; },
         "service updates require an explicit data directory"},
        {"relaunch without data", [](auto& j) { j["data_directory"] = nullptr, j["restart_desktop_shell"] = true; },
         "service updates require an explicit data directory"},
        {"managed without data", [](auto& j) { j.erase("data_directory"), j["service_managed"] = true; },
         "service updates require an explicit data directory"},
        {"node", [&](auto& j) { j["installation"]["node_path"] = d; },
         fmt::format("npm Node.js executable '{}' is not a file", d)},
        {"npm cli", [&](auto& j) { j["installation"]["npm_cli_path"] = d + "/npm-cli.js"; },
         fmt::format("npm CLI '{}/npm-cli.js' is not a file", d)},
        {"npm launcher", [](auto& j) { j["installation"]["npm_launcher_path"] = "velloro.js"; },
         "npm velloro launcher must be an absolute path"},
        {"package root", [](auto& j) { j["installation"]["npm_package_root"] = "cli-linux-x64"; },
         "npm platform package root must be an absolute path"},
        {"npm digest upper case", [](auto& j) { j["installation"]["npm_config_sha256"] = std::string(64, 'A'); },
         "npm configuration digest must be lowercase SHA-256"},
        {"npm digest 63", [](auto& j) { j["installation"]["npm_config_sha256"] = std::string(63, 'a'); },
         "npm configuration digest must be lowercase SHA-256"},
        {"windows", [](auto& j) { j["installation"] = {{"kind", "windows-installer"}, {"installer_path", "x"},
                                                       {"artifact_sha256", "y"}, {"install_root", "z"}}; },
         "Windows installer updates require Windows"},
        {"linux", [](auto& j) { j["installation"] = {{"kind", "linux-archive"}, {"archive_path", "x"},
                                                     {"artifact_sha256", "y"}, {"install_root", "z"}}; },
         "Linux archive updates require Linux"},
        {"dmg missing", [&](auto& j) { j["installation"] = f.dmg_installation(), j["installation"]["dmg_path"] = d + "/x.dmg"; },
         fmt::format("macOS DMG '{}/x.dmg' is not a file", d)},
        {"app relative", [&](auto& j) { j["installation"] = f.dmg_installation(), j["installation"]["app_path"] = "velloro.app"; },
         "macOS application path must be an absolute path"},
        {"app in capitals", [&](auto& j) { j["installation"] = f.dmg_installation(), j["installation"]["app_path"] = d + "/velloro.APP"; },
         "macOS application path must end in .app"},
        {"app without extension", [&](auto& j) { j["installation"] = f.dmg_installation(), j["installation"]["app_path"] = d + "/velloro"; },
         "macOS application path must end in .app"},
        {"dmg digest", [&](auto& j) { j["installation"] = f.dmg_installation(), j["installation"]["artifact_sha256"] = std::string(64, 'F'); },
         "macOS DMG SHA-256 must be lowercase hexadecimal"},
        {"missing installation", [](auto& j) { j.erase("installation"); }, "missing field `installation`"},
        {"missing kind", [](auto& j) { j["installation"].erase("kind"); }, "missing field `kind`"},
        {"unknown kind", [](auto& j) { j["installation"]["kind"] = "zip"; },
         "unknown variant `zip`, expected one of `npm`, `windows-installer`, `macos-dmg`, `linux-archive`"},
        {"unknown target", [](auto& j) { j["restart_target"] = "Desktop"; },
         "unknown variant `Desktop`, expected one of `desktop`, `web`"},
        {"extra key", [](auto& j) { j["extra"] = 1; },
         "unknown field `extra`, expected one of `schema_version`, `version`, `wait_pid`, `wait_executable`, "
         "`runtime_descriptor_path`, `restart_target`, `restart_desktop_shell`, `data_directory`, `service_managed`, "
         "`status_path`, `installation`"},
        {"extra installation key", [](auto& j) { j["installation"]["dmg_path"] = "/x"; },
         "unknown field `dmg_path`, expected one of `node_path`, `npm_cli_path`, `npm_launcher_path`, "
         "`npm_package_root`, `npm_config_sha256`"},
        {"schema out of range", [](auto& j) { j["schema_version"] = 256; }, "invalid value: integer `256`, expected u8"},
        {"pid of wrong type", [](auto& j) { j["wait_pid"] = "1"; }, "invalid type: string \"1\", expected u32"},
    };
    for (const auto& c : cases) {
        ordered_json j = f.npm_request();
        c.edit(j);
        auto parsed = f.parse(j);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_TRUE(parsed.error().starts_with(c.error)) << c.name << ": " << parsed.error();
        EXPECT_FALSE(fs::exists(f.status.parent_path())) << c.name;
    }
}

TEST(UpdateRequest, TheRequestFileItself) {
    RequestFixture f;
    const fs::path fifo = f.dir.path() / "fifo", zero = f.dir.path() / "zero", link = f.dir.path() / "link.json";
    // Opening a FIFO to read normally blocks until a writer comes, and none does here. A parse
    // that opened it before checking its type could hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/zero never ends, so it must be refused by its type and not read. The link shows that
    // the type of the target counts.
    fs::create_symlink("/dev/zero", zero);
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {"request.json", "update request must be an absolute path"},
        {f.dir.path(), fmt::format("update request '{}' is not a file", f.dir.path().string())},
        {fifo, fmt::format("update request '{}' is not a file", fifo.string())},
        {zero, fmt::format("update request '{}' is not a file", zero.string())},
    };
    for (const auto& c : cases) {
        auto parsed = request::parse(c.path);
        ASSERT_FALSE(parsed) << c.path;
        EXPECT_EQ(parsed.error(), c.error);
    }

    // A link to a valid request is followed; the text must be UTF-8 and of a request's size.
    write_text(f.request_file, f.npm_request().dump());
    fs::create_symlink(f.request_file, link);
    EXPECT_TRUE(request::parse(link));
    // The byte 0xFF cannot occur in UTF-8. The text is written by hand because the JSON library's
    // dump throws on such a string.
    write_text(f.request_file, "{\"version\":\"0.49.1\xff\"}");
    EXPECT_EQ(request::parse(f.request_file).error(), "stream did not contain valid UTF-8");
    std::string huge = f.npm_request().dump();
    // Goes in before the closing brace, so the JSON stays well formed. The 2,097,152 letters sit
    // under an unknown key, but the size is what gets reported, so the limit applies first.
    huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(2 << 20, 'x') + "\"");
    write_text(f.request_file, huge);
    EXPECT_EQ(request::parse(f.request_file).error(), "File too large (os error 27)");
    // Column 47 is the closing quote of the second version key, which fills columns 39 to 47. The
    // duplicate is thus found before its value is read and before missing fields are noticed.
    write_text(f.request_file, R"({"schema_version":1,"version":"1.0.0","version":"1.0.1"})");
    EXPECT_EQ(request::parse(f.request_file).error(), "duplicate field `version` at line 1 column 47");
    // The brackets balance and 200,000 bytes stay far below the size refused above, so only the
    // depth counts. Without a limit, a recursive reader could run out of stack.
    write_text(f.request_file, std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_TRUE(request::parse(f.request_file).error().starts_with("recursion limit exceeded"));
}

TEST(UpdateRequest, DefaultsTheArrayFormAndTheDerivedPaths) {
    RequestFixture f;
    ordered_json j = f.npm_request();
    // Leaving out the data directory is accepted here because the defaults ask for neither the web
    // target, a shell restart nor managed services.
    for (const char* key : {"restart_target", "restart_desktop_shell", "data_directory", "service_managed"}) j.erase(key);
    auto parsed = f.parse(j);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->restart_target, request::RestartTarget::Desktop);
    EXPECT_FALSE(parsed->restart_desktop_shell);
    EXPECT_FALSE(parsed->service_managed);
    EXPECT_FALSE(parsed->data_directory);
    const auto& npm = std::get<request::NpmInstallation>(parsed->installation);
    EXPECT_FALSE(npm.npm_config_sha256);
    EXPECT_EQ(request::launcher_path(parsed->installation), npm.npm_package_root / "bin/velloro");
    EXPECT_EQ(request::resources_root(parsed->installation), npm.npm_package_root);
    EXPECT_EQ(request::node_path(parsed->installation), node);
    EXPECT_EQ(request::kind_name(parsed->installation), "npm");

    // The same request as an array of its 11 fields, the installation's kind anywhere in its object.
    ordered_json full = f.npm_request();
    full["installation"] = f.dmg_installation();
    // ordered_json appends a key it does not hold, so erasing kind and setting it again moves it
    // from first to last. A reader cannot count on seeing the kind before the other keys.
    full["installation"].erase("kind");
    full["installation"]["kind"] = "macos-dmg";
    ordered_json array = ordered_json::array();
    // Takes the values in insertion order, so npm_request must list its keys in the order the
    // array form expects.
    for (auto& [key, value] : full.items()) array.push_back(value);
    auto positional = f.parse(array);
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->version, "0.49.1");
    EXPECT_EQ(positional->status_path, f.status);
    const auto& app = std::get<request::MacOsInstallation>(positional->installation).app_path;
    EXPECT_EQ(request::launcher_path(positional->installation), app / "Contents/MacOS/velloro");
    EXPECT_EQ(request::resources_root(positional->installation), app / "Contents/Resources");
    EXPECT_EQ(request::node_path(positional->installation), app / "Contents/Resources/runtime/node");
    EXPECT_EQ(request::display(request::RestartTarget::Web), "Web");

    // Drops the installation, leaving 10 of 11 values. In the array form the error gives the
    // length and not the name of the missing field.
    array.erase(array.size() - 1);
    auto short_array = f.parse(array);
    ASSERT_FALSE(short_array);
    EXPECT_TRUE(short_array.error().starts_with("invalid length 10, expected struct UpdateRequest")) << short_array.error();
    // The literal converts to a JSON string, so the file holds the word with its quotes: valid
    // JSON, but neither an object nor an array.
    auto not_a_record = f.parse("desktop");
    EXPECT_TRUE(not_a_record.error().starts_with("invalid type: string \"desktop\", expected struct UpdateRequest"));
}

TEST(UpdateRequest, VersionRule) {
    // Two of these mark the edge of the rule: 1.2.3-01 passes with its leading zero, and so does
    // an empty prerelease when build metadata follows.
    for (const char* good : {"1.2.3", "1.2.3-beta.1+build.5", "10.0.0-rc-1", "0.0.0", "1.2.3-01", "1.2.3-+build"})
        EXPECT_TRUE(request::validate_version(good)) << good;
    // A text that ends right after - or + has an empty identifier, while an empty part in the
    // middle, as in a..b, counts as an invalid prerelease.
    const struct {
        const char* version;
        const char* error;
    } bad[] = {
        {"1.2", "update version must be semantic version major.minor.patch"},
        {"01.2.3", "update version must be semantic version major.minor.patch"},
        {"v1.2.3", "update version must be semantic version major.minor.patch"},
        {"1.2.3.4", "update version must be semantic version major.minor.patch"},
        {"", "update version must be semantic version major.minor.patch"},
        {"1.2.3-", "update version has an empty semantic version identifier"},
        {"1.2.3+", "update version has an empty semantic version identifier"},
        {"1.2.3-a..b", "update version has an invalid prerelease"},
        {"1.2.3+x_y", "update version has invalid build metadata"},
    };
    for (const auto& c : bad) EXPECT_EQ(request::validate_version(c.version).error(), c.error) << c.version;
}

TEST(UpdateRequest, DigestRuleAndSameExecutable) {
    EXPECT_TRUE(request::valid_sha256(digest));
    EXPECT_FALSE(request::valid_sha256(std::string(63, 'a')));
    EXPECT_FALSE(request::valid_sha256(std::string(64, 'A')));
    EXPECT_FALSE(request::valid_sha256(std::string(64, 'g')));
    // Backslash and slash count as the same separator, even mixed within one path. Letter case
    // still matters, as the next check shows.
    EXPECT_TRUE(request::same_executable("/Applications/velloro.app/Contents/MacOS/velloro",
                                         "\\Applications\\velloro.app/Contents\\MacOS/velloro"));
    EXPECT_FALSE(request::same_executable("/usr/bin/velloro", "/usr/bin/Velloro"));
}
