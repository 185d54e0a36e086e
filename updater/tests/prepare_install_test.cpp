/*
 * Checks which installation folders the prepare step accepts before it reaches the part that works
 * on Windows only. Each case builds a folder tree, passes a path to `prepare` and compares the
 * error, since on this platform every call ends in one. The platform message therefore means that
 * all path checks passed, and any other message names the check that stopped it.
 */
#include <fmt/format.h>

#include "prepare_install.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace prepare_install = velloro::updater::prepare_install;

TEST(PrepareInstall, ChecksTheInstallationThenRefusesOnThisPlatform) {
    const std::string windows_only = "installer process shutdown is supported on Windows only";
    // Relative paths of the executables, used to build a complete installation in the "all of
    // them" case.
    const std::vector<std::string> table = {
        "bin/velloro.exe",          "bin/velloro-start.exe",          "runtime/node.exe",
        "libexec/velloro-shim.exe", "libexec/velloro-shell.exe",      "libexec/velloro-node-repl.exe",
        "libexec/velloro-screenshot.exe", "libexec/velloro-updater.exe",
    };
    TempDir dir;
    // Lives in a temporary folder apart from each case's root, so a link to it really leaves the
    // installation.
    const fs::path outside = dir.path() / "outside.exe";
    write_text(outside, "");
    const struct {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // builds the installation, returns the argument
        // Called only after `make` has run, because `fs::canonical` throws when the path does not
        // exist.
        std::function<std::string(const fs::path&)> error;
    } cases[] = {
        {"a relative directory", [](const fs::path&) { return fs::path("relative/velloro"); },
         [](const fs::path&) { return std::string("installation directory must be absolute"); }},
        {"a directory that does not exist", [](const fs::path& root) { return root / "missing"; },
         [&](const fs::path&) { return windows_only; }},
        {"a regular file", [](const fs::path& root) { write_text(root / "file", ""); return root / "file"; },
         [](const fs::path&) { return std::string("installation path is not a directory"); }},
        {"none of the executables", [](const fs::path& root) { fs::create_directories(root / "velloro"); return root / "velloro"; },
         [&](const fs::path&) { return windows_only; }},
        {"all of them",
         [&](const fs::path& root) {
             for (const auto& relative : table) {
                 fs::create_directories((root / "velloro" / relative).parent_path());
                 write_text(root / "velloro" / relative, "");
             }
             return root / "velloro";
         },
         [&](const fs::path&) { return windows_only; }},
        {"links inside the installation and a dangling one",
         [&](const fs::path& root) {
             fs::create_directories(root / "velloro/bin");
             fs::create_directories(root / "velloro/libexec");
             write_text(root / "velloro/libexec/velloro-shim.exe", "");
             // A relative target is resolved from the link's own folder, so from bin it leads to
             // libexec/velloro-shim.exe, still inside the installation.
             fs::create_symlink("../libexec/velloro-shim.exe", root / "velloro/bin/velloro.exe");
             // The target is never created. A dangling link is passed over like an absent
             // executable, not reported as one leading outside.
             fs::create_symlink(root / "nowhere.exe", root / "velloro/bin/velloro-start.exe");
             return root / "velloro";
         },
         [&](const fs::path&) { return windows_only; }},
        {"a directory in place of an executable",
         [](const fs::path& root) { fs::create_directories(root / "velloro/bin/velloro.exe"); return root / "velloro"; },
         [](const fs::path& root) {
             // The message carries the resolved installation folder, so the expected text must be
             // resolved too, in case the temporary folder is itself reached through a link.
             return fmt::format("installer executable is not a file inside the installation: {}",
                                (fs::canonical(root / "velloro") / "bin/velloro.exe").string());
         }},
        {"a link that leads outside, named through a link to the installation",
         [&](const fs::path& root) {
             fs::create_directories(root / "velloro/runtime");
             fs::create_symlink(outside, root / "velloro/runtime/node.exe");
             // The argument is "current", yet the expected message names the real "velloro"
             // folder. The executable keeps its own path, runtime/node.exe, rather than the target
             // of its link.
             fs::create_symlink(root / "velloro", root / "current");
             return root / "current";
         },
         [](const fs::path& root) {
             return fmt::format("installer executable is not a file inside the installation: {}",
                                (fs::canonical(root / "velloro") / "runtime/node.exe").string());
         }},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps links and folders from one tree out of the next.
        TempDir root;
        const fs::path argument = c.make(root.path());
        EXPECT_EQ(prepare_install::prepare(argument).error(), c.error(root.path())) << c.name;
    }
}
