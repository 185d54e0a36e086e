// npm_fixture.hpp — a global npm installation of its own (prefix, cache and configuration files in
// the test's folder) that installs from the loopback registry. A first install puts the platform
// package nested under @velloro/cli, as npm does for a first global install. The test process adopts
// the orphans of whatever it starts, and they are stopped by id before the folder goes.
#pragma once
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "npm.hpp"
#include "updater_test_support.hpp"
#include "velloro/platform/process.hpp"

namespace updatertest {

// The process's children (orphans included, once it is a subreaper).
inline std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (auto id = velloro::platform::process_identity(static_cast<std::uint32_t>(pid));
            id && id->parent_pid == static_cast<std::uint32_t>(parent))
            out.push_back(pid);
    }
    return out;
}

// Kills and reaps every child of this process, and the orphans they leave, by id.
inline void stop_all_children() {
    for (int round = 0; round < 50; ++round) {
        auto children = children_of(::getpid());
        if (children.empty()) return;
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

// Makes the test process adopt every orphan, and stops them all by id when released.
struct AdoptedOrphans {
    AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptedOrphans() { stop_all_children(); }
    AdoptedOrphans(const AdoptedOrphans&) = delete;
};

struct GlobalNpm {
    TempDir dir;
    AdoptedOrphans orphans;  // stopped after the registry, before the folder goes
    Registry registry;
    fs::path prefix = dir.path() / "prefix";
    fs::path cache = dir.path() / "cache";
    fs::path global_root = prefix / "lib/node_modules";
    fs::path cli = global_root / "@velloro/cli";
    fs::path nested = cli / "node_modules/@velloro/cli-linux-x64";
    fs::path top_level = global_root / "@velloro/cli-linux-x64";
    ScopedEnv user_config{"npm_config_userconfig", (dir.path() / "user.npmrc").string()};
    ScopedEnv global_config{"npm_config_globalconfig", (dir.path() / "global.npmrc").string()};
    ScopedEnv notifier{"npm_config_update_notifier", "false"};

    GlobalNpm(std::string_view prefix_name, const std::vector<std::string>& registry_options, const std::string& extra_config = "")
        : dir(prefix_name), registry(registry_options, dir.path() / "registry.log") {
        write_text(dir.path() / "user.npmrc", fmt::format("registry={}\ncache={}\nprefix={}\n{}", registry.url(),
                                                          cache.string(), prefix.string(), extra_config));
    }

    void first_install(const std::string& version = "0.49.0") const {
        auto out = velloro::updater::npm::npm_command(node, npm_cli).args({"install", "--global", "@velloro/cli@" + version}).output();
        if (!out || !out->status.success() || !fs::exists(nested / "package.json"))
            throw std::runtime_error("npm could not install the fixture: " + (out ? out->stderr_bytes : out.error().display()));
    }

    // The distribution metadata of the package installed at `root`.
    std::string installed(const fs::path& root) const { return read_text(root / "app/velloro-distribution.json"); }
};

// The distribution metadata of a fixture package.
inline std::string distribution_of(const std::string& version) {
    return fmt::format(R"({{"schemaVersion":1,"version":"{}","distribution":"npm","target":"linux-x64"}})", version) + "\n";
}

}  // namespace updatertest
