/*
 * Builds fake macOS app bundles in temporary directories and checks what the Codex Desktop
 * discovery functions return for them. The helpers write one valid bundle; a test then damages or
 * replaces one part of it and runs discovery again, so a failure points to that part. Results are
 * compared with canonical paths, because discovery reports a bundle by its resolved root even when
 * it was reached through a link. Error texts are compared in full, so a change of wording in
 * discovery must be repeated here. The last test also changes process-wide environment variables
 * and puts them back before it asserts.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <plist/plist.h>
#include <fmt/format.h>
#include <functional>

#include "plist_fixtures.hpp"
#include "test_support.hpp"
#include "velloro/platform/codex_desktop.hpp"

using namespace velloro::platform;
namespace fs = std::filesystem;

namespace {

const std::string macho_header = std::string("\xCF\xFA\xED\xFE", 4) + "rest";
// The literal is split after \x7F because a hex escape takes every hex digit that follows: written
// as one piece, the E of ELF would become part of the escape.
const std::string elf_header = std::string("\x7F" "ELF", 4) + "rest";
const std::string asar_bytes = "asar archive bytes";

// Returns the digest as 64 lower-case hex digits. The {:02x} keeps the leading zero of small
// bytes, so 0x0a gives "0a" and not "a".
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

// Creates missing parent directories, so callers can name deep bundle paths directly. The mode is
// set after the write as an explicit step, which makes the result independent of the umask.
void write_executable(const fs::path& p, const std::string& bytes, fs::perms mode = fs::perms(0755)) {
    fs::create_directories(p.parent_path());
    write_text(p, bytes);
    fs::permissions(p, mode);
}

// Info.plist keys of a valid bundle; a test changes or removes entries. Values are raw plist XML.
std::map<std::string, std::string> valid_keys() {
    return {{"CFBundleIdentifier", "<string>com.openai.codex</string>"},
            {"CFBundleExecutable", "<string>Codex</string>"},
            {"CFBundleShortVersionString", "<string>26.1.0</string>"},
            {"CFBundleVersion", "<string>1234</string>"}};
}

// Puts keys and values into the XML without escaping, which is what lets a test pass nested
// dictionaries or a wrong value type. It replaces only the property list, so it can be called
// again on a finished bundle to change its keys.
void write_info_plist(const fs::path& bundle, const std::map<std::string, std::string>& keys) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : keys) xml += "  <key>" + k + "</key>" + v + "\n";
    xml += "</dict>\n</plist>\n";
    fs::create_directories(bundle / "Contents");
    write_text(bundle / "Contents/Info.plist", xml);
}

// Writes everything discovery needs: the property list, the main executable, the nested CLI and
// the archive. The path comes back as it was given, not resolved, so expectations have to apply
// fs::canonical themselves.
fs::path make_bundle(const fs::path& bundle, const std::map<std::string, std::string>& keys = valid_keys()) {
    write_info_plist(bundle, keys);
    write_executable(bundle / "Contents/MacOS/Codex", macho_header);
    // The CLI carries an ELF header while the main executable carries a Mach-O one, so the valid
    // bundle also shows that an ELF CLI is accepted.
    write_executable(bundle / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex", elf_header);
    write_text(bundle / "Contents/Resources/app.asar", asar_bytes);
    return bundle;
}

}  // namespace

TEST(CodexDesktop, ValidBundleIsRecordedCanonically) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path() / "Codex.app");
    fs::create_symlink(bundle, dir.path() / "Link.app");

    // Discovery starts from the link, yet every path below is expected under the link's target.
    auto r = discover_codex_desktop_from_root(dir.path() / "Link.app");
    ASSERT_TRUE(r) << r.error().display();
    const fs::path root = fs::canonical(bundle);
    EXPECT_EQ(r->bundle_root, root);
    EXPECT_EQ(r->short_version, "26.1.0");
    EXPECT_EQ(r->bundle_version, "1234");
    // These keys declare no ElectronAsarIntegrity, so the identity has to come from hashing the
    // archive's bytes.
    EXPECT_EQ(r->code_identity, "sha256:" + sha256_hex(asar_bytes));
    EXPECT_EQ(r->main_executable, root / "Contents/MacOS/Codex");
    EXPECT_EQ(r->managed_codex_cli, root / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
    EXPECT_EQ(std::get<MacosBundle>(r->identity).bundle_identifier, "com.openai.codex");
}

TEST(CodexDesktop, FallbackCliAndDeclaredIntegrity) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path() / "Codex.app");
    // Without the nested CLI directory, discovery has to fall back to Contents/Resources/codex,
    // which the next line creates.
    fs::remove_all(bundle / "Contents/Resources/codex-cli");
    write_executable(bundle / "Contents/Resources/codex", macho_header);
    // The declared hash is upper case and the expected identity is lower case: 64 times 'A' must
    // come back as 64 times 'a'.
    const std::string upper(64, 'A');
    auto keys = valid_keys();
    keys["ElectronAsarIntegrity"] = "<dict><key>Resources/app.asar</key><dict><key>algorithm</key><string>SHA256"
                                    "</string><key>hash</key><string>" + upper + "</string></dict></dict>";
    write_info_plist(bundle, keys);
    fs::remove(bundle / "Contents/Resources/app.asar");  // a declared hash reads nothing from disk

    auto r = discover_codex_desktop_from_root(bundle);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->code_identity, "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(r->managed_codex_cli, fs::canonical(bundle) / "Contents/Resources/codex");

    // A lower-case algorithm name is not a usable declaration: the archive is hashed, and it is missing.
    keys["ElectronAsarIntegrity"] = "<dict><key>Resources/app.asar</key><dict><key>algorithm</key><string>sha256"
                                    "</string><key>hash</key><string>" + upper + "</string></dict></dict>";
    write_info_plist(bundle, keys);
    const std::string asar = (fs::canonical(bundle) / "Contents/Resources/app.asar").string();
    // The archive was removed above and stays missing, so this NotFound error proves that the file
    // was looked for this time.
    auto missing = discover_codex_desktop_from_root(bundle);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(missing.error().display(), "Codex Desktop resource '" + asar +
                                             "' is unavailable: No such file or directory (os error 2)");
}

TEST(CodexDesktop, BinaryInfoPlistIsRead) {
    TempDir dir;
    const fs::path bundle = make_bundle(dir.path() / "Codex.app");
    // Convert the XML fixture with libplist itself, the same reader the code uses for both forms.
    const std::string xml = read_text(bundle / "Contents/Info.plist");
    plist_t tree = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &tree);
    // Stops here if the XML could not be parsed, since the conversion below needs a tree.
    ASSERT_NE(tree, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(tree, &bin, &length);
    // The length is passed explicitly because a binary property list may contain zero bytes, at
    // which a plain C string would end. The bytes are copied into the string before the buffer is
    // freed.
    write_text(bundle / "Contents/Info.plist", std::string(bin, length));
    free(bin);
    plist_free(tree);
    auto r = discover_codex_desktop_from_root(bundle);
    ASSERT_TRUE(r) << r.error().display();
}

// Each case starts from its own fresh valid bundle, applies one change and expects one exact
// message and error kind. The executables are checked in steps (present, executable regular file,
// complete header, known header), and the cases are built so that the earlier steps pass and the
// intended one fails.
TEST(CodexDesktop, EachInvalidBundleGivesItsText) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string text;  // "{root}" stands for the canonical bundle root
        // Cases about a missing file name NotFound explicitly; the others rely on this default.
        PlatformError::Kind kind = PlatformError::Kind::Invalid;
    };
    const std::vector<Case> cases = {
        {"wrong-identifier",
         [](const fs::path& b) {
             auto k = valid_keys();
             k["CFBundleIdentifier"] = "<string>com.example.other</string>";
             write_info_plist(b, k);
         },
         "App bundle '{root}' has unexpected identifier 'com.example.other'"},
        {"identifier-not-string",
         [](const fs::path& b) {
             auto k = valid_keys();
             // The key is present but has the wrong type, and the expected message is the one for
             // a key without a string value.
             k["CFBundleIdentifier"] = "<integer>5</integer>";
             write_info_plist(b, k);
         },
         "Codex App '{root}' has no string CFBundleIdentifier"},
        {"empty-version",
         [](const fs::path& b) {
             auto k = valid_keys();
             // An empty string is expected to be reported like a missing one, so a version can't
             // end up blank.
             k["CFBundleVersion"] = "<string></string>";
             write_info_plist(b, k);
         },
         "Codex App '{root}' has no string CFBundleVersion"},
        {"unsafe-executable",
         [](const fs::path& b) {
             auto k = valid_keys();
             // From Contents/MacOS this name leads back to the real executable, so the file would
             // be found. The name has to be refused for its form, not because nothing is there.
             k["CFBundleExecutable"] = "<string>../MacOS/Codex</string>";
             write_info_plist(b, k);
         },
         "App bundle '{root}' has unsafe CFBundleExecutable '../MacOS/Codex'"},
        {"not-a-dictionary",
         [](const fs::path& b) {
             // This is well-formed XML with an array at the top, so it must get past the parser
             // and fail on the type of the root.
             write_text(b / "Contents/Info.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
         },
         "Codex App Info.plist '{root}/Contents/Info.plist' is not a dictionary"},
        {"malformed-plist", [](const fs::path& b) { write_text(b / "Contents/Info.plist", "not a plist"); },
         "Codex App Info.plist '{root}/Contents/Info.plist' is invalid: not a well-formed XML or binary property list"},
        {"asar-directory",
         [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/app.asar");
             fs::create_directory(b / "Contents/Resources/app.asar");
         },
         "Codex Desktop resource '{root}/Contents/Resources/app.asar' is not a regular file"},
        {"executable-missing", [](const fs::path& b) { fs::remove(b / "Contents/MacOS/Codex"); },
         "Desktop executable '{root}/Contents/MacOS/Codex' is unavailable: No such file or directory (os error 2)",
         PlatformError::Kind::NotFound},
        {"executable-symlink",
         [](const fs::path& b) {
             // The link's target is a valid Mach-O executable inside the same bundle. Only the
             // fact that the final component is a link can cause the refusal.
             fs::rename(b / "Contents/MacOS/Codex", b / "Contents/MacOS/Real");
             fs::create_symlink("Real", b / "Contents/MacOS/Codex");
         },
         "Desktop executable '{root}/Contents/MacOS/Codex' is not an executable regular file"},
        {"executable-not-executable",
         [](const fs::path& b) { fs::permissions(b / "Contents/MacOS/Codex", fs::perms(0644)); },
         "Desktop executable '{root}/Contents/MacOS/Codex' is not an executable regular file"},
        {"executable-short", [](const fs::path& b) { write_text(b / "Contents/MacOS/Codex", "\xCF\xFA"); },
         "Desktop executable '{root}/Contents/MacOS/Codex' has no complete Mach-O header: failed to fill whole buffer"},
        {"cli-script",
         [](const fs::path& b) {
             // The script is ten bytes long, so a whole header can be read and the case fails on
             // its content, unlike the two-byte file above.
             write_text(b / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex", "#!/bin/sh\n");
         },
         "Codex CLI '{root}/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex' is not a Mach-O "
         "executable"},
        {"cli-missing-both", [](const fs::path& b) { fs::remove_all(b / "Contents/Resources/codex-cli"); },
         "Codex CLI '{root}/Contents/Resources/codex' is unavailable: No such file or directory (os error 2)",
         PlatformError::Kind::NotFound},
        {"cli-symlink-outside",
         [](const fs::path& b) {
             // The outside file is itself a regular Mach-O executable, so nothing but its location
             // can be wrong. It is a sibling of the bundle, named after it, and lies in the same
             // temporary directory.
             const fs::path outside = b.parent_path() / (b.filename().string() + "-outside");
             write_executable(outside / "codex", macho_header);
             const fs::path link = b / "Contents/Resources/codex-cli";
             fs::remove_all(link);
             fs::create_directories(outside / "CodexCLI.app/Contents/MacOS");
             // Moves the file into the layout discovery expects below codex-cli, so that the path
             // exists once codex-cli is a link to the outside directory.
             fs::rename(outside / "codex", outside / "CodexCLI.app/Contents/MacOS/codex");
             fs::create_symlink(outside, link);  // an earlier component leads out of the bundle
         },
         "App bundle '{root}' resolves an executable outside the bundle"},
    };
    for (const auto& c : cases) {
        const fs::path bundle = make_bundle(dir.path() / (c.name + ".app"));
        c.spoil(bundle);
        auto r = discover_codex_desktop_from_root(bundle);
        ASSERT_FALSE(r) << c.name;
        std::string expected = c.text;
        // The root can still be resolved after the damage, because the cases change only what lies
        // inside or beside the bundle.
        const std::string root = fs::canonical(bundle).string();
        // Replaces each occurrence; 6 is the length of "{root}". Searching from the start again
        // ends because the inserted path does not contain the marker.
        for (auto at = expected.find("{root}"); at != std::string::npos; at = expected.find("{root}"))
            expected.replace(at, 6, root);
        EXPECT_EQ(r.error().display(), expected) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    }

    // A root that doesn't exist has no canonical form, so the message shows the path as it was
    // passed in.
    auto gone = discover_codex_desktop_from_root(dir.path() / "absent.app");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(gone.error().display(), "Codex App bundle '" + (dir.path() / "absent.app").string() +
                                          "' is unavailable: No such file or directory (os error 2)");
}

// Covers property lists that would be costly or endless to read: devices, pipes, large files, deep
// nesting, shared references and cycles. Each limit is approached so that the others don't trigger
// first. The sharing case, for example, is only 40 levels deep, well under the depth limit of 128,
// and must fail on its number of values.
TEST(CodexDesktop, InfoPlistIsReadOnlyAsASmallShallowRegularFile) {
    TempDir dir;
    constexpr std::size_t cap = 1024 * 1024;
    // Returns the text instead of writing it, so that the size cases can measure it and pad it to
    // an exact length. The additional key is one that a valid bundle doesn't have.
    auto xml_with = [](const std::string& extra) {
        auto keys = valid_keys();
        keys["Extra"] = extra;
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        for (const auto& [k, v] : keys) xml += "<key>" + k + "</key>" + v + "\n";
        return xml + "</dict>\n</plist>\n";
    };
    auto repeat = [](std::string_view part, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += part;
        return out;
    };
    const std::string not_regular = "not a regular file";
    const std::string too_deep = "nested deeper than 128 levels";
    struct Case {
        std::string name;
        std::function<void(const fs::path& info)> make;
        std::string error;  // empty: the bundle is valid
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const fs::path& info) { fs::create_symlink("/dev/zero", info); }, not_regular},
        {"link to a valid list",
         [&](const fs::path& info) {
             // The target is a complete valid list, so the refusal must come from the link itself.
             write_text(info.parent_path() / "Real.plist", xml_with("<string/>"));
             fs::create_symlink("Real.plist", info);
         },
         not_regular},
        {"FIFO", [](const fs::path& info) { ASSERT_EQ(::mkfifo(info.c_str(), 0644), 0); }, not_regular},
        {"one byte over 1 MiB",
         [&](const fs::path& info) {
             std::string xml = xml_with("<string/>");
             // Newlines after the closing tag leave the XML well formed, so the size is the only
             // thing wrong. With a text of 600 bytes, 1,047,977 newlines bring the file to
             // 1,048,577 bytes.
             write_text(info, xml + std::string(cap + 1 - xml.size(), '\n'));
         },
         "larger than 1048576 bytes"},
        {"exactly 1 MiB, 120 levels deep",
         [&](const fs::path& info) {
             std::string xml = xml_with(repeat("<array>", 120) + repeat("</array>", 120));
             // Sits exactly on the size limit and below the depth limit, and must be accepted.
             // Together with the previous case it fixes the boundary: 1,048,576 bytes pass and one
             // more fails.
             write_text(info, xml + std::string(cap - xml.size(), '\n'));
         },
         ""},
        {"XML 100,000 levels deep",
         [&](const fs::path& info) { write_text(info, xml_with(repeat("<array>", 100'000))); }, too_deep},
        {"binary 100,000 levels deep", [](const fs::path& info) { write_text(info, velloro::testing::binary_plist_chain(100'000, 1)); },
         too_deep},
        // 40 levels of two references to the next: 2^40 values once every reference is copied.
        {"binary sharing", [](const fs::path& info) { write_text(info, velloro::testing::binary_plist_chain(40, 2)); },
         "expands to more than 1048576 values"},
        {"binary list that contains itself",
         [](const fs::path& info) {
             // Starts from a plain two-level chain and overwrites reference bytes to make a cycle.
             // Following such references without a check would never end, so the list has to be
             // refused as malformed.
             std::string list = velloro::testing::binary_plist_chain(2, 1);
             list[9] = '\0';  // the root's reference names the root
             list[12] = '\0';
             write_text(info, list);
         },
         "not a well-formed XML or binary property list"},
    };
    for (const auto& c : cases) {
        // The first case's name contains slashes, so its bundle lies in nested directories; this
        // works because the helpers create all parents.
        const fs::path bundle = make_bundle(dir.path() / (c.name + ".app"));
        const fs::path info = bundle / "Contents/Info.plist";
        // The valid list has to go first, since creating a link or a FIFO fails when the name is
        // already taken.
        fs::remove(info);
        c.make(info);
        auto r = discover_codex_desktop_from_root(bundle);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.name << ": " << r.error().display();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(),
                  "Codex App Info.plist '" + (fs::canonical(bundle) / "Contents/Info.plist").string() + "' is invalid: " +
                      c.error)
            << c.name;
    }
}

// Walks through the outcomes for a candidate list: one valid bundle wins, several are an error,
// none present is NotFound, and a present but invalid one is Invalid with its reason. Missing
// candidates alone don't count as rejected.
TEST(CodexDesktop, CandidatesNeedExactlyOneValidBundle) {
    TempDir dir;
    const fs::path a = make_bundle(dir.path() / "sys/Codex.app");
    const fs::path b = make_bundle(dir.path() / "home/Applications/ChatGPT.app");
    const fs::path missing = dir.path() / "none/Codex.app";

    auto one = discover_from_candidates({missing, a});
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->bundle_root, fs::canonical(a));

    auto two = discover_from_candidates({a, missing, b});
    ASSERT_FALSE(two);
    // The installations are listed in candidate order, each by its canonical root.
    EXPECT_EQ(two.error().display(), "multiple valid official Codex App installations were found: " +
                                         fs::canonical(a).string() + ", " + fs::canonical(b).string());

    auto none = discover_from_candidates({missing});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(PlatformError::Kind::NotFound));
    EXPECT_EQ(none.error().display(), "official Codex App was not found in /Applications or ~/Applications");

    auto keys = valid_keys();
    keys["CFBundleIdentifier"] = "<string>com.openai.chat</string>";
    const fs::path other = make_bundle(dir.path() / "other/ChatGPT.app", keys);
    auto rejected = discover_from_candidates({missing, other});
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().is(PlatformError::Kind::Invalid));
    // The candidate appears as it was passed in, followed by its own error, which uses the
    // canonical root.
    EXPECT_EQ(rejected.error().display(), "no valid official Codex App candidate: " + other.string() +
                                              ": App bundle '" + fs::canonical(other).string() +
                                              "' has unexpected identifier 'com.openai.chat'");

    const auto candidates = codex_desktop_candidates("/home/u");
    const std::vector<fs::path> expected = {"/Applications/Codex.app", "/Applications/ChatGPT.app",
                                            "/home/u/Applications/Codex.app", "/home/u/Applications/ChatGPT.app"};
    EXPECT_EQ(candidates, expected);
    // Without a home directory only the two /Applications entries remain.
    EXPECT_EQ(codex_desktop_candidates("").size(), 2u);
}

TEST(CodexDesktop, InstallRootOverridesTheSearch) {
    TempDir dir;
    const fs::path home_bundle = make_bundle(dir.path() / "Applications/Codex.app");
    const fs::path invalid = make_bundle(dir.path() / "elsewhere/Codex.app");
    // The override points to a damaged bundle while the home directory holds a valid one. An error
    // therefore shows that the override is final and discovery doesn't go on to search.
    fs::remove(invalid / "Contents/MacOS/Codex");

    const char* old_home = std::getenv("HOME");
    // Copies the value, because the pointer from getenv may become invalid once setenv changes the
    // variable.
    const std::string saved_home = old_home ? old_home : "";
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("VELLORO_INSTALL_ROOT", invalid.c_str(), 1);
    // Both results are collected and the environment is restored before the first assertion, since
    // a failing ASSERT leaves the test at once and would leave the changed variables to later
    // tests.
    auto overridden = discover_desktop_managed_codex_cli();
    ::setenv("VELLORO_INSTALL_ROOT", "", 1);  // empty counts as unset
    auto searched = discover_desktop_managed_codex_cli();
    ::unsetenv("VELLORO_INSTALL_ROOT");
    ::setenv("HOME", saved_home.c_str(), 1);

    ASSERT_FALSE(overridden);
    EXPECT_EQ(overridden.error().display(), "Desktop executable '" + fs::canonical(invalid).string() +
                                                "/Contents/MacOS/Codex' is unavailable: No such file or directory "
                                                "(os error 2)");
    // On a machine that has /Applications, real installations there could change the search
    // result, so this part is checked only without it.
    if (!fs::exists("/Applications")) {
        ASSERT_TRUE(searched) << searched.error().display();
        EXPECT_EQ(*searched,
                  fs::canonical(home_bundle) / "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
    }
}
