// standin.hpp — what every stand-in shares: its call log and its configuration file.
//
// The call log is the file named by a STANDIN_* variable; each call appends one JSON line with
// the argv, the environment, the working directory, the pid, its parent and session, what its standard
// streams are connected to, and what came on standard input
// when the stand-in read it. The configuration is a "key=value" file named by another variable;
// blank lines and lines starting with "#" are ignored, later keys win.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velloro::standins {

struct Call {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string cwd;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::uint32_t session = 0;
    std::optional<std::string> stdin_bytes;
    std::vector<std::string> streams;  // what fds 0, 1 and 2 name ("/dev/null", "pipe:[N]", ...; "closed")
};

// A file of the stand-in's own, whole; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

Call current_call(int argc, char** argv);
// Appends the call as one JSON line to the file named by `log_variable`; nothing when it is unset.
void log_call(const char* log_variable, const Call& call);

// Configured texts write "\n", "\t" and "\r" as escapes; "\\" is a backslash.
std::string unescape(const std::string& text);

class Config {
public:
    static Config load(const char* file_variable);
    static Config from_text(const std::string& text);
    std::optional<std::string> get(const std::string& key) const;
    std::string get_or(const std::string& key, const std::string& fallback) const;
    long long get_int(const std::string& key, long long fallback) const;
    bool flag(const std::string& key) const;  // "1", "true" or "yes"

private:
    std::map<std::string, std::string> values_;
};

}  // namespace velloro::standins
