#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "install/distribution.hpp"
#include "install/install.hpp"
#include "npm.hpp"
#include "npm_fixture.hpp"
#include "velloro/platform/digest.hpp"

using namespace updatertest;
namespace install = velloro::updater::install;
namespace npm = velloro::updater::npm;
namespace request = velloro::updater::request;

namespace {

// Adds the updater's side to the global installation: a status path in its own folder, beside
// which the install writes npm-install.log. Only the folder is created here, not the status file.
struct NpmFixture : GlobalNpm {
    fs::path status = dir.path() / "update" / "status.json";

    explicit NpmFixture(const std::vector<std::string>& registry_options = {}, const std::string& extra_config = "")
        : GlobalNpm("velloro-npm", registry_options, extra_config) {
        fs::create_directories(status.parent_path());
    }

    // The launcher is always the one inside the fixture's @velloro/cli; the package root decides
    // whether the nested or the top-level copy is meant. Without a digest the request carries no
    // configuration to verify. A different `node_path` lets a test put its own script in front of
    // npm.
    request::UpdateRequest update_to(const std::string& version, const fs::path& package_root,
                                     std::optional<std::string> digest = {}, fs::path node_path = node) const {
        request::UpdateRequest r;
        r.schema_version = 1;
        r.version = version;
        r.status_path = status;
        r.installation = request::NpmInstallation{node_path, npm_cli, cli / "bin/velloro.js", package_root, digest};
        return r;
    }

    // npm's answer for registry, cache, prefix and the scope's registry, as the launcher would hash it.
    std::string config_digest(const std::string& registry_url) const {
        // The digest covers exact text, so the key order, the line feeds and the missing final
        // newline all matter. The scope's registry reads "undefined" because the fixture's
        // user.npmrc sets none. Passing a registry other than the fixture's gives a digest that no
        // longer matches.
        const std::string text = fmt::format("registry={}\ncache={}\nprefix={}\n@velloro:registry=undefined", registry_url,
                                             cache.string(), prefix.string());
        return *velloro::platform::sha256_hex(text);
    }
};

}  // namespace

// Three outcomes are kept apart: a layout when npm manages the package, an empty optional when the
// package belongs to some other installation, and an error when a path has the wrong shape or npm
// cannot answer.
TEST(NpmChecks, WhichGlobalInstallationHoldsThePackage) {
    NpmFixture f;
    f.first_install();
    auto layout = npm::global_installation(node, npm_cli, f.cli / "bin/velloro.js", f.nested);
    ASSERT_TRUE(layout && *layout) << (layout ? "absent" : layout.error());
    EXPECT_EQ((*layout)->platform_package, "@velloro/cli-linux-x64");
    EXPECT_EQ((*layout)->nested_platform_root, f.nested);
    EXPECT_EQ((*layout)->top_level_platform_root, f.top_level);
    // Finding the installation involves no digest, so no configuration is attached; it appears
    // only after a preflight of a request that carries one.
    EXPECT_FALSE((*layout)->configuration);
    // The added "." and the trailing slash name the same folder, so the comparison must not be on
    // the raw path text.
    EXPECT_TRUE((*layout)->uses_nested_platform(f.nested / "." / ""));
    EXPECT_FALSE((*layout)->uses_nested_platform(f.top_level));
    EXPECT_EQ((*layout)->resolved_platform_root(), f.nested);
    // Both packages are pinned to the same version, so that the launcher and the platform package
    // cannot drift apart in one update.
    EXPECT_EQ((*layout)->required_specs("0.49.1"),
              (std::array<std::string, 2>{"@velloro/cli@0.49.1", "@velloro/cli-linux-x64@0.49.1"}));

    // A nested package counts only with the launcher inside @velloro/cli; the top-level one whatever the launcher.
    EXPECT_EQ(*npm::global_installation(node, npm_cli, f.dir.path() / "elsewhere/bin/velloro.js", f.nested), std::nullopt);
    EXPECT_TRUE(*npm::global_installation(node, npm_cli, f.dir.path() / "elsewhere/bin/velloro.js", f.top_level));
    EXPECT_EQ(*npm::global_installation(node, npm_cli, f.cli / "bin/velloro.js", f.dir.path() / "other/@velloro/cli-linux-x64"),
              std::nullopt);

    // These paths are errors rather than an empty result: wrong letter case in the target, an
    // empty target after "cli-", a foreign scope, and a launcher that sits directly under the
    // root, with no package folder above it to derive.
    const struct {
        fs::path root, launcher;
        std::string error;
    } refused[] = {
        {f.global_root / "@velloro/cli-Linux-x64", f.cli / "bin/velloro.js",
         fmt::format("Unknown platform package path: {}", (f.global_root / "@velloro/cli-Linux-x64").string())},
        {f.global_root / "@velloro/cli-", f.cli / "bin/velloro.js",
         fmt::format("Unknown platform package path: {}", (f.global_root / "@velloro/cli-").string())},
        {f.global_root / "@other/cli-linux-x64", f.cli / "bin/velloro.js",
         fmt::format("Unknown platform package path: {}", (f.global_root / "@other/cli-linux-x64").string())},
        {f.top_level, "/velloro.js", "Invalid npm launcher path"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(npm::global_installation(node, npm_cli, c.launcher, c.root).error(), c.error) << c.root;

    // The request names a package root that npm does not manage: the preflight says so, naming it as given.
    const fs::path foreign = f.dir.path() / "other/lib/node_modules/@velloro/./cli-linux-x64";
    // For an npm request the preflight turns the empty result into an error, since there is
    // nothing it could update. The "./" in the path must survive into the message.
    EXPECT_EQ(install::preflight(f.update_to("0.49.1", foreign)).error(),
              fmt::format("npm uses a different global installation than {}; update manually with the npm that installed "
                          "velloro",
                          foreign.string()));

    // npm itself failing.
    make_executable(f.dir.path() / "broken-npm.js", "process.exit(3)\n");
    // Any exit of npm with a failing status gives the general message, while a Node.js that cannot
    // be started passes on the system's own error.
    EXPECT_EQ(npm::global_installation(node, f.dir.path() / "broken-npm.js", f.cli / "bin/velloro.js", f.nested).error(),
              "Could not identify the global npm installation");
    EXPECT_EQ(npm::global_installation(f.dir.path() / "no-node", npm_cli, f.cli / "bin/velloro.js", f.nested).error(),
              "No such file or directory (os error 2)");
    // The script exits successfully, so only decoding can fail: 0xe9 opens a three-byte UTF-8
    // sequence, but a newline follows it.
    make_executable(f.dir.path() / "latin1-npm.js", "process.stdout.write(Buffer.from([0x2f, 0xe9, 0x0a]))\n");
    EXPECT_EQ(npm::global_installation(node, f.dir.path() / "latin1-npm.js", f.cli / "bin/velloro.js", f.nested).error(),
              "stream did not contain valid UTF-8");
}

TEST(NpmChecks, ConfigurationDigestAndValues) {
    // Carriage returns go and trailing blank lines are dropped, leaving two lines without a final
    // newline.
    EXPECT_EQ(npm::normalise_config_output("registry=r\r\ncache=c\r\n\r\n\n"), "registry=r\ncache=c");
    // Both inputs reduce to "a=1\nb=2", so the digest does not depend on the line endings of the
    // output that was hashed.
    EXPECT_EQ(*velloro::platform::sha256_hex(npm::normalise_config_output("a=1\r\nb=2\r\n")),
              *velloro::platform::sha256_hex(npm::normalise_config_output("a=1\nb=2\n\n")));

    // Two rules in one input: a scope registry of "undefined" falls back to the general registry,
    // and a line splits at its first "=", so the prefix keeps "/p=q" whole.
    auto c = npm::NpmConfiguration::from_output("registry=https://r/\n@velloro:registry=undefined\ncache=/c\nprefix=/p=q");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->registry, "https://r/");
    EXPECT_EQ(c->scoped_registry, "https://r/");
    EXPECT_EQ(c->cache, "/c");
    EXPECT_EQ(c->prefix, "/p=q");
    auto scoped = npm::NpmConfiguration::from_output("registry=https://r/\n@velloro:registry=https://s/ \ncache=/c\nprefix=/p");
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->scoped_registry, "https://s/ ");  // values are taken as they stand
    // An empty value is refused like a missing key. The scope's line must be present too, even if
    // it only says "undefined"; the next input fails for lack of it.
    EXPECT_EQ(npm::NpmConfiguration::from_output("registry=r\n@velloro:registry=s\ncache=c\nprefix=").error(),
              "Could not resolve the global npm configuration");
    EXPECT_EQ(npm::NpmConfiguration::from_output("registry=r\ncache=c\nprefix=p").error(),
              "Could not resolve the global npm configuration");

    NpmFixture f;
    // Verification asks npm for its current settings and compares their digest with the given one,
    // so the values returned are those that were hashed.
    auto verified = npm::NpmConfiguration::verify(node, npm_cli, f.config_digest(f.registry.url()));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->registry, f.registry.url());
    EXPECT_EQ(verified->scoped_registry, f.registry.url());
    EXPECT_EQ(verified->cache, f.cache.string());
    EXPECT_EQ(verified->prefix, f.prefix.string());
    EXPECT_EQ(npm::NpmConfiguration::verify(node, npm_cli, f.config_digest("https://registry.npmjs.org/")).error(),
              "The global npm registry, cache or prefix changed after download; retry the update");
    // npm fails before there is any output to hash, so the error is about resolving the settings
    // and not about a changed digest.
    make_executable(f.dir.path() / "broken-npm.js", "process.exit(1)\n");
    EXPECT_EQ(npm::NpmConfiguration::verify(node, f.dir.path() / "broken-npm.js", std::string(64, '0')).error(),
              "Could not resolve the global npm registry, cache and prefix");
}

TEST(NpmInstallation, UpdatesTheGlobalInstallationAndFollowsThePlatformPackage) {
    NpmFixture f;
    f.first_install();
    // The request starts at the nested copy, where the first install put the package, and its
    // digest makes the preflight attach the verified configuration.
    auto r = f.update_to("0.49.1", f.nested, f.config_digest(f.registry.url()));
    auto layout = install::preflight(r);
    ASSERT_TRUE(layout && *layout) << (layout ? "absent" : layout.error());
    ASSERT_TRUE((*layout)->configuration);
    EXPECT_EQ((*layout)->configuration->registry, f.registry.url());

    auto installed = install::install(r, *layout);
    ASSERT_TRUE(installed) << installed.error();
    // Both specs install at the top level; npm drops the nested copy, and the request follows.
    EXPECT_EQ(std::get<request::NpmInstallation>(r.installation).npm_package_root, f.top_level);
    EXPECT_FALSE(fs::exists(f.nested));
    EXPECT_EQ(f.installed(f.top_level), distribution_of("0.49.1"));
    EXPECT_TRUE(read_text(f.cli / "package.json").find(R"("version": "0.49.1")") != std::string::npos);
    EXPECT_TRUE(fs::exists(f.status.parent_path() / "npm-install.log"));
    EXPECT_EQ(*install::installed_version(f.top_level, "npm"), "0.49.1");

    // Installing the same release again keeps the top-level layout.
    auto again = install::preflight(r);
    // The preflight runs again on the rewritten request, which now names the top-level copy. The
    // digest still matches, because the update left registry, cache and prefix as they were.
    ASSERT_TRUE(again && *again);
    ASSERT_TRUE(install::install(r, *again));
    EXPECT_EQ(std::get<request::NpmInstallation>(r.installation).npm_package_root, f.top_level);
}

TEST(NpmInstallation, TheConfigurationReachesNpmOnlyWhenItWasVerified) {
    for (bool with_digest : {false, true}) {
        NpmFixture f;
        f.first_install();
        // A Node.js that notes the environment npm runs with.
        const fs::path env_file = f.dir.path() / "npm-env";
        // The kernel starts the real Node.js with this script as argument 1 and npm's script as
        // argument 2. Removing argument 1 gives npm the argument list it would have had without
        // the wrapper. Each start overwrites the file.
        make_executable(f.dir.path() / "node",
                        fmt::format("#!{}\nrequire('fs').writeFileSync('{}', JSON.stringify(process.env));\n"
                                    "process.argv.splice(1, 1);\nrequire(process.argv[1]);\n",
                                    node.string(), env_file.string()));
        std::optional<std::string> digest;
        if (with_digest) digest = f.config_digest(f.registry.url());
        auto r = f.update_to("0.49.1", f.nested, digest, f.dir.path() / "node");
        auto layout = install::preflight(r);
        ASSERT_TRUE(layout && *layout) << (layout ? "absent" : layout.error());
        // The preflight has already run npm through the wrapper. Removing its record means that
        // what is read below can only come from the install.
        fs::remove(env_file);
        ASSERT_TRUE(install::install(r, *layout));
        const auto env = nlohmann::json::parse(read_text(env_file));
        for (const char* name : {"npm_config_registry", "npm_config_cache", "npm_config_prefix", "npm_config_@velloro:registry"})
            EXPECT_EQ(env.contains(name), with_digest) << name;
        if (with_digest) {
            EXPECT_EQ(env["npm_config_registry"], f.registry.url());
            // The scope variable holds the fallback registry and not the word "undefined" that npm
            // reported.
            EXPECT_EQ(env["npm_config_@velloro:registry"], f.registry.url());
            EXPECT_EQ(env["npm_config_cache"], f.cache.string());
            EXPECT_EQ(env["npm_config_prefix"], f.prefix.string());
        }
    }
}

TEST(NpmInstallation, FailuresReportNpmsErrorCodeAndTheLog) {
    const struct {
        const char* name;
        std::vector<std::string> registry;
        // Extra lines for user.npmrc. The stalled case needs them: with a timeout of 1500 ms and
        // no retries npm gives up by itself, whereas its default timeout of five minutes would
        // overrun the 60 s limit below.
        std::string config;
        // The part of the message taken from npm's error lines; where two are reported, " | "
        // joins them.
        std::string details;
    } cases[] = {
        {"platform tarball missing", {"--no-tarball", "@velloro/cli-linux-x64@0.49.1"}, "", "; npm error code E404"},
        {"release not listed", {"--hide", "@velloro/cli@0.49.1"}, "", "; npm error code ETARGET"},
        {"registry stalls", {"--stall", "@velloro/cli-linux-x64@0.49.1"}, "fetch-timeout=1500\nfetch-retries=0\n",
         "; npm error code FETCH_ERROR | npm error errno FETCH_ERROR"},
    };
    for (const auto& c : cases) {
        NpmFixture f(c.registry, c.config);
        // The registry options name only 0.49.1, so this install of 0.49.0 succeeds and leaves a
        // working version for the update to fail on.
        f.first_install("0.49.0");
        auto r = f.update_to("0.49.1", f.nested);
        auto layout = install::preflight(r);
        ASSERT_TRUE(layout && *layout) << c.name;
        const auto start = std::chrono::steady_clock::now();
        auto installed = install::install(r, *layout);
        ASSERT_FALSE(installed) << c.name;
        const fs::path log = f.status.parent_path() / "npm-install.log";
        EXPECT_EQ(installed.error(), fmt::format("npm update failed with exit status: 1{}; log: {}", c.details, log.string()))
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        // A failed update must leave the request at the nested copy and that copy at 0.49.0, so
        // the previous version can still be found where the request says.
        EXPECT_EQ(std::get<request::NpmInstallation>(r.installation).npm_package_root, f.nested) << c.name;
        EXPECT_EQ(f.installed(f.nested), distribution_of("0.49.0")) << c.name;
    }
}

TEST(NpmInstallation, RefusalsBeforeAnythingStarts) {
    TempDir dir;
    request::UpdateRequest r;
    r.version = "0.49.1";
    r.status_path = dir.path() / "status.json";
    r.installation = request::NpmInstallation{node, npm_cli, "/x/bin/velloro.js", "/x/@velloro/cli-linux-x64", {}};
    // The missing layout is noticed before the log is opened, so the made-up /x paths are never
    // used.
    EXPECT_EQ(install::install(r, std::nullopt).error(), "Missing npm update preflight layout");
    EXPECT_FALSE(fs::exists(dir.path() / "npm-install.log"));

    r.installation = request::WindowsInstallation{};
    // For installations other than npm an empty layout is the normal, successful answer; the
    // refusal comes from the install step.
    EXPECT_EQ(*install::preflight(r), std::nullopt);
    EXPECT_EQ(install::install(r, std::nullopt).error(), "Windows installer updates require Windows");
    r.installation = request::LinuxArchiveInstallation{};
    EXPECT_EQ(*install::preflight(r), std::nullopt);
    EXPECT_EQ(install::install(r, std::nullopt).error(), "Linux archive updates require Linux");
    // Has to stay ahead of the next case, whose error message refers to a log in this folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // npm that cannot be started.
    r.installation = request::NpmInstallation{dir.path() / "no-node", npm_cli, "/x/bin/velloro.js", "/x/@velloro/cli-linux-x64", {}};
    // The layout is written by hand because a preflight would need the same absent Node.js and
    // fail first, before the install step could report its own error.
    npm::GlobalInstallation layout{"@velloro/cli-linux-x64", "/x/n", "/x/t", std::nullopt};
    EXPECT_EQ(install::install(r, layout).error(),
              fmt::format("Could not run npm update executable {}: No such file or directory (os error 2); log: {}",
                          (dir.path() / "no-node").string(), (dir.path() / "npm-install.log").string()));
}
