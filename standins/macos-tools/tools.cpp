// The macOS tools of the updater, as one program that answers under each tool's name (hdiutil,
// ditto, codesign, security, xattr, lsregister, open): it does on Linux what the updater relies on.
//
//   hdiutil create -srcfolder DIR IMAGE      an ext4 image of DIR (mkfs.ext4 -d)
//   hdiutil attach -nobrowse -readonly -mountpoint MP IMAGE
//                                            a read-only loop mount of the image at MP where this
//                                            process may mount (root, in a mount namespace other than
//                                            the first process's, or hdiutil.mode=mount), else its
//                                            files extracted into MP
//   hdiutil detach [-force] MP               unmounts (lazily with -force), or empties an extraction
//   ditto SRC DST                            a faithful copy (cp -a)
//   codesign --force --sign ID TARGET        seals TARGET: a bundle gets a manifest of every file's
//                                            digest in Contents/_CodeSignature/CodeResources, a file a
//                                            digest in "TARGET.sig" beside it
//   codesign --verify --deep --strict PATH   checks the seals of PATH and of the bundles and files in it
//   security find-identity -v -p codesigning [KEYCHAIN]
//                                            lists the configured identities in the macOS form
//   xattr -dr NAME PATH | -d NAME PATH       removes the user attribute "user.NAME"
//   lsregister -f PATH                       logs only
//   open PATH.app                            starts PATH.app/Contents/MacOS/velloro detached
//
// Every call is logged to $STANDIN_MACOS_TOOLS_LOG. The key=value file $STANDIN_MACOS_TOOLS_CONFIG
// holds the switches; the verb of a call is the hdiutil or security subcommand, "copy" (ditto),
// "sign" or "verify" (codesign), "delete" (xattr), "register" (lsregister) or "open":
//   TOOL.VERB.fail_first=N    the first N calls of that verb fail (counted in "state_dir", else in
//                             the configuration file's folder)
//   TOOL.VERB.exit=N          every call of that verb fails with status N
//   TOOL.VERB.stderr=TEXT     what a failing call prints (a default text otherwise)
//   TOOL.VERB.delay_ms=N      sleep first
//   hdiutil.mode=extract      never loop-mount; hdiutil.mode=mount: never extract
//   hdiutil.detach.needs_force=1   a detach without -force fails
//   ditto.truncate=RELPATH    the copy of that file is cut to half its size
//   codesign.sign.corrupt=RELPATH  signing a bundle empties that file of it afterwards
//   identities=SHA1=NAME;...  the keychain's code-signing identities; codesign signs only with one of
//                             them or with "-"
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin.hpp"
#include "velloro/platform/command.hpp"
#include "velloro/platform/digest.hpp"
#include "velloro/platform/json.hpp"

namespace fs = std::filesystem;
namespace vp = velloro::platform;
using velloro::standins::Config;
using velloro::standins::unescape;

namespace {

void print_err(const std::string& text) { std::fputs(text.c_str(), stderr); }

// Calls of one verb so far, this one included; counted under a lock, since tools may run side by side.
long long count_call(const Config& config, const std::string& key) {
    fs::path dir;
    if (auto d = config.get("state_dir")) dir = *d;
    else if (const char* file = std::getenv("STANDIN_MACOS_TOOLS_CONFIG"); file && *file) dir = fs::path(file).parent_path();
    else return 1;
    const fs::path counter = dir / (".count-" + key);
    const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    ::flock(fd, LOCK_EX);
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    long long count = (n > 0 ? std::atoll(buffer) : 0) + 1;
    const std::string text = std::to_string(count);
    (void)::ftruncate(fd, 0);
    (void)!::pwrite(fd, text.data(), text.size(), 0);
    ::close(fd);
    return count;
}

// The exit status of an injected failure, if this call is to fail.
std::optional<int> injected_failure(const Config& config, const std::string& tool, const std::string& verb) {
    const std::string key = tool + "." + verb;
    std::this_thread::sleep_for(std::chrono::milliseconds(config.get_int(key + ".delay_ms", 0)));
    const long long first = config.get_int(key + ".fail_first", 0);
    const long long count = first > 0 ? count_call(config, key) : 0;
    int code = static_cast<int>(config.get_int(key + ".exit", 0));
    if (code == 0 && count > 0 && count <= first) code = 1;
    if (code == 0) return std::nullopt;
    print_err(unescape(config.get_or(key + ".stderr", fmt::format("{}: {} failed (injected failure)\\n", tool, verb))));
    return code;
}

int run(vp::Command command) {
    auto status = command.spawn();
    if (!status) {
        print_err(fmt::format("cannot run {}: {}\n", command.program(), status.error().display()));
        return 1;
    }
    auto ended = status->wait();
    return ended && ended->success() ? 0 : 1;
}

std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

bool has(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

std::string first_existing(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (::access(p, X_OK) == 0) return p;
    return *paths.begin();
}

// ---- hdiutil

bool is_mount_point(const fs::path& path) {
    std::error_code ec;
    const auto canonical = fs::canonical(path, ec);
    if (ec) return false;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (!f) return false;
    char line[8192];
    bool found = false;
    while (std::fgets(line, sizeof line, f)) {
        // Fields: id parent major:minor root mount-point ...; spaces in paths are written as \040.
        char root[4096], point[4096];
        if (std::sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) != 2) continue;
        std::string decoded;
        for (std::size_t i = 0; point[i]; ++i) {
            if (point[i] == '\\' && point[i + 1] && point[i + 2] && point[i + 3]) {
                decoded.push_back(static_cast<char>(std::strtol(std::string(point + i + 1, 3).c_str(), nullptr, 8)));
                i += 3;
            } else {
                decoded.push_back(point[i]);
            }
        }
        if (decoded == canonical.string()) found = true;
    }
    std::fclose(f);
    return found;
}

// A loop mount changes what every process of the mount namespace sees, so without "hdiutil.mode=mount"
// it is made only where this is visibly a namespace of its own (a test's), never the first process's.
bool may_mount() {
    if (::geteuid() != 0) return false;
    std::error_code a, b;
    const auto own = fs::read_symlink("/proc/self/ns/mnt", a), first = fs::read_symlink("/proc/1/ns/mnt", b);
    return !a && !b && own != first && ::access("/dev/loop-control", F_OK) == 0;
}

int hdiutil_create(const std::vector<std::string>& args) {
    auto source = option_value(args, "-srcfolder");
    if (!source || args.size() < 2) {
        print_err("hdiutil: create: usage: hdiutil create -srcfolder DIR IMAGE\n");
        return 1;
    }
    const fs::path image = args.back();
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(*source, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) bytes += it->file_size(ec) + 4096;
    fs::remove(image, ec);
    vp::Command mkfs(first_existing({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}));
    mkfs.args({"-q", "-F", "-d", *source, "-E", fmt::format("root_owner={}:{}", ::getuid(), ::getgid()),
               image.string(), fmt::format("{}k", std::max<std::uintmax_t>(8192, bytes * 2 / 1024 + 4096))})
        .stdout_mode(vp::Stdio::Null);
    if (run(mkfs) != 0) {
        print_err("hdiutil: create failed - could not build the image\n");
        return 1;
    }
    std::printf("created: %s\n", image.c_str());
    return 0;
}

int hdiutil_attach(const Config& config, const std::vector<std::string>& args) {
    auto mount_point = option_value(args, "-mountpoint");
    if (!mount_point || args.size() < 2 || !has(args, "-readonly")) {
        print_err("hdiutil: attach: usage: hdiutil attach -nobrowse -readonly -mountpoint MP IMAGE\n");
        return 1;
    }
    const fs::path image = args.back();
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        print_err("hdiutil: attach failed - No such file or directory\n");
        return 1;
    }
    const std::string mode = config.get_or("hdiutil.mode", "auto");
    if (mode != "extract" && (mode == "mount" || may_mount())) {
        vp::Command mount("/bin/mount");
        mount.args({"-o", "loop,ro,nodev,nosuid", "-t", "ext4", image.string(), *mount_point});
        if (run(mount) == 0) {
            std::printf("/dev/loop\tApple_HFS\t%s\n", mount_point->c_str());
            return 0;
        }
        if (mode == "mount") {
            print_err("hdiutil: attach failed - image not recognized\n");
            return 1;
        }
    }
    vp::Command extract(first_existing({"/usr/sbin/debugfs", "/sbin/debugfs"}));
    extract.args({"-R", fmt::format("rdump / \"{}\"", *mount_point), image.string()})
        .stdout_mode(vp::Stdio::Null)
        .stderr_mode(vp::Stdio::Null);
    std::error_code ec;
    if (run(extract) != 0 || !fs::exists(fs::path(*mount_point) / "lost+found", ec)) {
        print_err("hdiutil: attach failed - image not recognized\n");
        return 1;
    }
    std::printf("/dev/extracted\tApple_HFS\t%s\n", mount_point->c_str());
    return 0;
}

int hdiutil_detach(const Config& config, const std::vector<std::string>& args) {
    const bool force = has(args, "-force");
    if (args.size() < 2) {
        print_err("hdiutil: detach: usage: hdiutil detach [-force] MP\n");
        return 1;
    }
    const fs::path mount_point = args.back();
    std::error_code ec;
    if (!fs::is_directory(mount_point, ec)) {
        print_err("hdiutil: detach failed - No such file or directory\n");
        return 1;
    }
    if (!force && config.flag("hdiutil.detach.needs_force")) {
        print_err("hdiutil: couldn't unmount \"disk4\" - Resource busy\n");
        return 16;
    }
    if (is_mount_point(mount_point)) {
        vp::Command umount("/bin/umount");
        if (force) umount.arg("-l");
        umount.arg(mount_point.string());
        if (run(umount) != 0) {
            print_err("hdiutil: couldn't unmount \"disk4\" - Resource busy\n");
            return 16;
        }
    } else {
        for (const auto& entry : fs::directory_iterator(mount_point, ec)) fs::remove_all(entry.path(), ec);
    }
    std::printf("\"disk4\" ejected.\n");
    return 0;
}

// ---- codesign

fs::path manifest_of(const fs::path& bundle) { return bundle / "Contents/_CodeSignature/CodeResources"; }
fs::path seal_of(const fs::path& file) { return file.string() + ".sig"; }

std::string digest(const fs::path& file) {
    auto d = vp::sha256_file_hex(file, 65536);
    return d ? "sha256:" + *d : "unreadable";
}

// Every entry of a bundle but its own manifest: files by digest, links by target.
std::map<std::string, std::string> bundle_contents(const fs::path& bundle) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    const fs::path own = manifest_of(bundle);
    for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path path = it->path();
        if (path == own) continue;
        const std::string relative = path.lexically_relative(bundle).string();
        if (it->is_symlink(ec)) out[relative] = "link:" + fs::read_symlink(path, ec).string();
        else if (it->is_regular_file(ec)) out[relative] = digest(path);
    }
    return out;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A SHA-1 names an identity in either case.
bool known_identity(const Config& config, const std::string& identity) {
    if (identity == "-") return true;
    const std::string list = config.get_or("identities", "");
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (upper(entry.substr(0, entry.find('='))) == upper(identity)) return true;
        start = end + 1;
    }
    return false;
}

int codesign_sign(const Config& config, const std::vector<std::string>& args) {
    auto identity = option_value(args, "--sign");
    if (!identity || args.size() < 3) {
        print_err("Usage: codesign --force --sign identity path\n");
        return 1;
    }
    if (!known_identity(config, *identity)) {
        print_err(fmt::format("{}: no identity found\n", *identity));
        return 1;
    }
    const fs::path target = args.back();
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
        nlohmann::ordered_json manifest;
        manifest["identity"] = *identity;
        manifest["files"] = bundle_contents(target);
        fs::create_directories(manifest_of(target).parent_path(), ec);
        FILE* f = std::fopen(manifest_of(target).c_str(), "we");
        if (!f) {
            print_err(fmt::format("{}: cannot write the signature\n", target.string()));
            return 1;
        }
        std::fputs((vp::json::write_compact(manifest) + "\n").c_str(), f);
        std::fclose(f);
        if (auto corrupt = config.get("codesign.sign.corrupt")) fs::resize_file(target / *corrupt, 0, ec);
    } else if (fs::is_regular_file(target, ec)) {
        FILE* f = std::fopen(seal_of(target).c_str(), "we");
        if (!f) return 1;
        std::fputs(fmt::format("{} {}\n", *identity, digest(target)).c_str(), f);
        std::fclose(f);
    } else {
        print_err(fmt::format("{}: No such file or directory\n", target.string()));
        return 1;
    }
    return 0;
}

std::string read_all(const fs::path& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return text;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// The problems of one seal, as codesign reports them.
std::vector<std::string> check_file_seal(const fs::path& file) {
    const std::string seal = read_all(seal_of(file));
    const auto space = seal.find(' ');
    if (seal.empty() || space == std::string::npos) return {fmt::format("{}: code object is not signed at all", file.string())};
    std::string recorded = seal.substr(space + 1);
    while (!recorded.empty() && recorded.back() == '\n') recorded.pop_back();
    if (recorded != digest(file))
        return {fmt::format("{}: invalid signature (code or signature have been modified)", file.string())};
    return {};
}

std::vector<std::string> check_bundle_seal(const fs::path& bundle, bool deep) {
    const std::string text = read_all(manifest_of(bundle));
    if (text.empty()) return {fmt::format("{}: code object is not signed at all", bundle.string())};
    std::map<std::string, std::string> sealed;
    try {
        const auto manifest = nlohmann::json::parse(text);
        for (const auto& [k, v] : manifest.at("files").items()) sealed[k] = v.get<std::string>();
    } catch (const std::exception&) {
        return {fmt::format("{}: code object is not signed at all", bundle.string())};
    }
    std::vector<std::string> details;
    const auto now = bundle_contents(bundle);
    for (const auto& [path, d] : now) {
        auto it = sealed.find(path);
        if (it == sealed.end()) details.push_back("file added: " + (bundle / path).string());
        else if (it->second != d) details.push_back("file modified: " + (bundle / path).string());
    }
    for (const auto& [path, d] : sealed)
        if (!now.contains(path)) details.push_back("file missing: " + (bundle / path).string());
    std::vector<std::string> problems;
    if (!details.empty()) {
        problems.push_back(fmt::format("{}: a sealed resource is missing or invalid", bundle.string()));
        problems.insert(problems.end(), details.begin(), details.end());
    }
    if (deep) {
        for (const auto& [path, d] : now) {
            const fs::path full = bundle / path;
            if (full.extension() == ".sig") {
                auto more = check_file_seal(full.parent_path() / full.stem());
                problems.insert(problems.end(), more.begin(), more.end());
            }
        }
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(bundle, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec) && it->path().extension() == ".app") {
                auto more = check_bundle_seal(it->path(), false);
                problems.insert(problems.end(), more.begin(), more.end());
            }
    }
    return problems;
}

int codesign_verify(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        print_err("Usage: codesign --verify [--deep] [--strict] path\n");
        return 1;
    }
    const fs::path target = args.back();
    std::error_code ec;
    std::vector<std::string> problems;
    if (fs::is_directory(target, ec)) problems = check_bundle_seal(target, has(args, "--deep"));
    else if (fs::is_regular_file(target, ec)) problems = check_file_seal(target);
    else problems = {fmt::format("{}: No such file or directory", target.string())};
    for (const auto& p : problems) print_err(p + "\n");
    return problems.empty() ? 0 : 1;
}

// ---- security, xattr, open

int security_find_identity(const Config& config) {
    const std::string list = config.get_or("identities", "");
    int count = 0;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (const auto eq = entry.find('='); eq != std::string::npos)
            std::printf("  %d) %s \"%s\"\n", ++count, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
        start = end + 1;
    }
    std::printf("     %d valid identities found\n", count);
    return 0;
}

int xattr_delete(const std::vector<std::string>& args) {
    if (args.size() != 3 || (args[0] != "-d" && args[0] != "-dr")) {
        print_err("usage: xattr -d[r] attr_name file\n");
        return 1;
    }
    const std::string name = "user." + args[1];
    const fs::path root = args[2];
    auto strip = [&](const fs::path& p) { (void)::lremovexattr(p.c_str(), name.c_str()); };
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) {
        print_err(fmt::format("xattr: No such file: {}\n", root.string()));
        return 1;
    }
    strip(root);
    if (args[0] == "-dr" && fs::is_directory(fs::symlink_status(root, ec)))
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            strip(it->path());
    return 0;
}

int open_bundle(const std::vector<std::string>& args) {
    if (args.empty()) {
        print_err("Usage: open [-n] path\n");
        return 1;
    }
    const fs::path bundle = args.back();
    std::error_code ec;
    if (bundle.extension() != ".app" || !fs::is_directory(bundle, ec)) {
        print_err(fmt::format("The file {} does not exist.\n", bundle.string()));
        return 1;
    }
    vp::Command app((bundle / "Contents/MacOS/velloro").string());
    app.stdin_mode(vp::Stdio::Null)
        .stdout_mode(vp::Stdio::Null)
        .stderr_mode(vp::Stdio::Null)
        .process_group(vp::ProcessGroupMode::NewSession);
    auto started = app.spawn();
    if (!started) {
        print_err(fmt::format("LSOpenURLsWithRole() failed for the application {}\n", bundle.string()));
        return 1;
    }
    return 0;
}

std::string verb_of(const std::string& tool, const std::vector<std::string>& args) {
    if (tool == "hdiutil" || tool == "security") return args.empty() ? "" : args[0];
    if (tool == "codesign") return has(args, "--verify") ? "verify" : "sign";
    if (tool == "ditto") return "copy";
    if (tool == "xattr") return "delete";
    if (tool == "lsregister") return "register";
    return tool;
}

}  // namespace

int main(int argc, char** argv) {
    velloro::standins::log_call("STANDIN_MACOS_TOOLS_LOG", velloro::standins::current_call(argc, argv));
    const Config config = Config::load("STANDIN_MACOS_TOOLS_CONFIG");
    const std::string tool = fs::path(argv[0]).filename().string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string verb = verb_of(tool, args);
    if (auto failed = injected_failure(config, tool, verb)) return *failed;

    if (tool == "hdiutil" && verb == "create") return hdiutil_create(args);
    if (tool == "hdiutil" && verb == "attach") return hdiutil_attach(config, args);
    if (tool == "hdiutil" && verb == "detach") return hdiutil_detach(config, args);
    if (tool == "ditto") {
        if (args.size() != 2) {
            print_err("usage: ditto src dst\n");
            return 1;
        }
        if (int code = run(vp::Command("/bin/cp").args({"-a", "--no-target-directory", args[0], args[1]})); code != 0)
            return code;
        if (auto cut = config.get("ditto.truncate")) {
            const fs::path file = fs::path(args[1]) / *cut;
            std::error_code ec;
            fs::resize_file(file, fs::file_size(file, ec) / 2, ec);
        }
        return 0;
    }
    if (tool == "codesign") return verb == "verify" ? codesign_verify(args) : codesign_sign(config, args);
    if (tool == "security" && verb == "find-identity") return security_find_identity(config);
    if (tool == "xattr") return xattr_delete(args);
    if (tool == "lsregister") return args.size() == 2 && args[0] == "-f" ? 0 : 1;
    if (tool == "open") return open_bundle(args);
    print_err(fmt::format("{}: unsupported call\n", tool));
    return 1;
}
