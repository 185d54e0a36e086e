#include "standin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "velloro/platform/fd_io.hpp"
#include "velloro/platform/json.hpp"

extern char** environ;

namespace velloro::standins {

std::string read_file(const std::filesystem::path& path) {
    namespace fd_io = platform::fd_io;
    return fd_io::read_file_bounded(path, fd_io::unlimited, fd_io::Links::Follow).value_or("");
}

Call current_call(int argc, char** argv) {
    Call c;
    for (int i = 0; i < argc; ++i) c.argv.emplace_back(argv[i]);
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". emplace keeps the first of
        // duplicate names.
        if (eq != std::string::npos) c.env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    // With an error code, a working directory that no longer exists gives an empty cwd instead of
    // an exception.
    std::error_code ec;
    c.cwd = std::filesystem::current_path(ec).string();
    c.pid = static_cast<std::uint32_t>(::getpid());
    c.parent_pid = static_cast<std::uint32_t>(::getppid());
    c.session = static_cast<std::uint32_t>(::getsid(0));
    for (int fd = 0; fd < 3; ++fd) {
        auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        c.streams.push_back(ec ? "closed" : target.string());
    }
    return c;
}

void log_call(const char* log_variable, const Call& call) {
    const char* path = std::getenv(log_variable);
    if (!path || !*path) return;
    nlohmann::ordered_json line;
    line["argv"] = call.argv;
    line["env"] = call.env;
    line["cwd"] = call.cwd;
    line["pid"] = call.pid;
    line["ppid"] = call.parent_pid;
    line["session"] = call.session;
    line["streams"] = call.streams;
    // The key is left out when input was not read, which keeps that case apart from input that was
    // empty.
    if (call.stdin_bytes) line["stdin"] = *call.stdin_bytes;
    const std::string text = platform::json::write_compact(line) + "\n";
    platform::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return;
    ::flock(fd.get(), LOCK_EX);  // several stand-ins may log to one file at once
    (void)platform::fd_io::write_all(fd.get(), text);
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        // An unknown escape loses its backslash, so "\q" becomes "q"; the same fallback turns a
        // doubled backslash into one.
        out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    }
    return out;
}

Config Config::from_text(const std::string& text) {
    Config c;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Nothing is trimmed: "a = b" stores the key "a " with the value " b".
        c.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return c;
}

Config Config::load(const char* file_variable) {
    const char* path = std::getenv(file_variable);
    if (!path || !*path) return {};
    return from_text(read_file(path));
}

std::optional<std::string> Config::get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::string Config::get_or(const std::string& key, const std::string& fallback) const {
    return get(key).value_or(fallback);
}

long long Config::get_int(const std::string& key, long long fallback) const {
    auto v = get(key);
    if (!v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    // The whole value must be a number, so "12ms" gives the fallback. The empty check is needed
    // because strtoll also stops at the terminator there. Values out of range are clamped, not
    // rejected.
    return end && *end == '\0' && !v->empty() ? n : fallback;
}

bool Config::flag(const std::string& key) const {
    auto v = get(key);
    return v && (*v == "1" || *v == "true" || *v == "yes");
}

}  // namespace velloro::standins
