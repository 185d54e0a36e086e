/*
 * Hands URLs, settings commands and files to external desktop programs and reports whether they
 * succeeded. Each request becomes a Command that goes through one runner, which strips this
 * application's own variables, silences the standard streams and blocks until the program exits.
 * Revealing a file tries the file manager over D-Bus first and starts a program only if that
 * fails.
 */
#include "velloro/platform/desktop/desktop_launch.hpp"

#include <gio/gio.h>
#include <algorithm>
#include <memory>
#include <vector>

#include "velloro/platform/utf8.hpp"

extern char** environ;

namespace velloro::platform::desktop::desktop_launch {

namespace {

// Names the variables that outside programs must not inherit. An environment name may hold
// arbitrary bytes, so it is made valid UTF-8 before the prefix test.
bool scrubbed(std::string_view name) {
    return name == "CODEX_CLI_PATH" || name == "CODEX_SERVICE_OWNER" || name == "CODEX_DESKTOP_MANAGED" ||
           utf8_lossy(name).starts_with("VELLORO_");
}

// Takes the command by value because it changes it. The stream modes are overridden here, so a
// caller's own choice of them has no effect.
std::expected<ExitStatus, PlatformError> run(Command command) {
    configure_external_command(command);
    auto child = command.spawn();
    // A spawn error that carries no system error is wrapped with its text, so the caller receives
    // an I/O error in both cases.
    if (!child) return std::unexpected(PlatformError::io(child.error().io_error() ? *child.error().io_error()
                                                                                  : IoError::other(child.error().display())));
    auto status = child->wait();
    if (!status) return std::unexpected(PlatformError::io(status.error()));
    return *status;
}

template <class T> struct GFree {
    void operator()(T* p) const noexcept { g_free(p); }
};

// org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the file selected.
bool show_in_file_manager(const std::filesystem::path& path) {
    GError* error = nullptr;
    std::unique_ptr<GDBusConnection, decltype([](GDBusConnection* c) { g_object_unref(c); })> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // g_filename_to_uri accepts absolute paths, so a relative path fails here and the caller falls
    // back to its opener.
    std::unique_ptr<gchar, GFree<gchar>> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    // The "^as" format reads a plain C array and finds its end by the null entry.
    const gchar* uris[] = {uri.get(), nullptr};
    // Waits at most 5000 ms for the reply. The call consumes the floating argument variant, so
    // that one is not released here, while the reply is owned and must be.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

// Records removals on the command and leaves this process's own environment unchanged. It scans
// the variables present now, so a matching name set solely on the command is not removed.
void configure_external_command(Command& command) {
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        // For an entry without '=' find gives npos, and substr then takes the whole entry as the
        // name.
        const std::string_view name = pair.substr(0, pair.find('='));
        if (scrubbed(name)) command.env_remove(std::string(name));
    }
    command.stdin_mode(Stdio::Null).stdout_mode(Stdio::Null).stderr_mode(Stdio::Null);
}

// The URL travels as one argument with no shell in between, so characters such as '&' or spaces in
// it are not split or interpreted.
std::expected<void, PlatformError> open_external_url_with(const std::string& opener, std::string_view url) {
    Command command(opener);
    command.arg(std::string(url));
    auto status = run(std::move(command));
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->success()) return std::unexpected(PlatformError::invalid("the operating-system URL opener exited unsuccessfully"));
    return {};
}

std::expected<void, PlatformError> open_external_url(std::string_view url) {
    return open_external_url_with(std::string(url_opener), url);
}

// Splits the configured text on spaces, tabs and newlines; quotes have no special meaning, so an
// argument cannot contain a space. The first word is the program.
std::expected<void, PlatformError> open_notification_settings(std::string_view command) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < command.size();) {
        const auto begin = command.find_first_not_of(" \t\n", at);
        if (begin == std::string_view::npos) break;
        // The last word has no separator after it, and min turns npos into the text length. For
        // "ab cd" the words are 0 to 2 and 3 to 5, and at = 5 ends the loop.
        const auto end = std::min(command.find_first_of(" \t\n", begin), command.size());
        words.emplace_back(command.substr(begin, end - begin));
        at = end;
    }
    if (words.empty()) return std::unexpected(PlatformError::invalid("no notification settings command is configured"));
    Command opener(words.front());
    opener.args({words.begin() + 1, words.end()});
    auto status = run(std::move(opener));
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->success()) return std::unexpected(PlatformError::invalid("the notification settings command exited unsuccessfully"));
    return {};
}

// When the file manager does not answer, the opener is given the containing folder, which shows
// the folder without selecting the file.
std::expected<void, PlatformError> reveal_file_with(const std::string& opener, const std::filesystem::path& path) {
    if (show_in_file_manager(path)) return {};
    auto folder = path.parent_path();
    // A bare name such as "a.txt" has an empty parent, which stands for the current directory.
    if (folder.empty()) folder = ".";
    Command command(opener);
    command.arg(folder.string());
    auto status = run(std::move(command));
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->success()) return std::unexpected(PlatformError::invalid("Finder could not reveal the file"));
    return {};
}

std::expected<void, PlatformError> reveal_file(const std::filesystem::path& path) {
    return reveal_file_with(std::string(url_opener), path);
}

}  // namespace velloro::platform::desktop::desktop_launch
