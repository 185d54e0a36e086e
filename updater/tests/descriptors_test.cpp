/*
 * Checks how restart::read_descriptor turns a small JSON record into one of four types, and when a
 * desktop descriptor counts as valid. A read has three outcomes that the tests keep apart: a
 * record, success holding nullopt when the file is absent, and an error when the file is there but
 * damaged or of the wrong kind. Reading and validity are separate steps, as valid() is asked of a
 * descriptor that has already been built.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <functional>

#include "restart/descriptors.hpp"
#include "updater_test_support.hpp"

using namespace updatertest;
namespace restart = velloro::updater::restart;

namespace {

// Carries the owner's fields and the web server's in one flat object, so the same file can be read
// as a WebOwner or as a ServiceOwner.
const std::string web_record =
    R"({"pid":10,"started_at_micros":20,"executable":"/x/bin/velloro","runtime":"/x/app/web-server.mjs","version":"0.49.1",)"
    R"("web_pid":11,"address":"http://127.0.0.1:4000/","loginUrl":"http://127.0.0.1:4000/?token=t"})";

}  // namespace

TEST(RecordReaders, ReadEachRecordAsTheUpdaterSeesIt) {
    TempDir dir;
    const fs::path p = dir.path() / "record.json";

    write_text(p, R"({"schema_version":1,"launcher_pid":42,"control_port":5050,"nonce":"0123456789abcdef0123456789abcdef"})");
    auto d = restart::read_descriptor<restart::DesktopDescriptor>(p);
    // There are two layers to test: the result tells whether reading worked, the optional inside
    // it whether there was a record.
    ASSERT_TRUE(d && *d) << (d ? "" : d.error());
    EXPECT_EQ((*d)->launcher_pid, 42u);
    EXPECT_EQ((*d)->control_port, 5050);
    EXPECT_TRUE((*d)->valid());

    write_text(p, web_record);
    auto web = restart::read_descriptor<restart::WebOwner>(p);
    ASSERT_TRUE(web && *web) << (web ? "" : web.error());
    EXPECT_EQ((*web)->web_pid, 11u);
    EXPECT_EQ((*web)->address, "http://127.0.0.1:4000/");
    // The shared fields land in a nested `owner`, though the JSON has them at the top level.
    EXPECT_EQ((*web)->owner.runtime, "/x/app/web-server.mjs");
    auto owner = restart::read_descriptor<restart::ServiceOwner>(p);  // the guard reads the same file for its owner
    ASSERT_TRUE(owner && *owner);
    EXPECT_EQ((*owner)->started_at_micros, 20u);

    // The unknown key `extra` is passed over for this type, whereas DesktopDescriptor refuses
    // unknown keys, as the next test shows.
    write_text(p, R"({"pid":7,"started_at_micros":8,"executable":"/s/velloro-shell","version":"0.49.1","extra":true})");
    auto shell = restart::read_descriptor<restart::ShellOwner>(p);
    ASSERT_TRUE(shell && *shell);
    EXPECT_EQ((*shell)->executable, "/s/velloro-shell");

    fs::remove(p);
    // Absence is a success without a value, which lets a caller tell a record that does not exist
    // from a damaged one.
    EXPECT_EQ(*restart::read_descriptor<restart::DesktopDescriptor>(p), std::nullopt);
    EXPECT_EQ(*restart::read_descriptor<restart::ShellOwner>(p), std::nullopt);
    EXPECT_EQ(*restart::read_descriptor<restart::ServiceOwner>(p), std::nullopt);
    EXPECT_EQ(*restart::read_descriptor<restart::WebOwner>(p), std::nullopt);
}

TEST(RecordReaders, DamagedRecordsAreErrorsNotAbsent) {
    TempDir dir;
    const fs::path p = dir.path() / "record.json";
    const std::string bounded = fmt::format("service descriptor is not a bounded regular file: {}", p.string());
    // These readers touch the file only when called, after the setup of a case has run.
    auto desktop = [&] { return restart::read_descriptor<restart::DesktopDescriptor>(p); };
    auto web = [&] { return restart::read_descriptor<restart::WebOwner>(p); };
    auto service = [&] { return restart::read_descriptor<restart::ServiceOwner>(p); };
    auto shell = [&] { return restart::read_descriptor<restart::ShellOwner>(p); };
    using Read = std::function<std::string()>;
    // Brings readers of different types to one signature. "read" stands for success, so a case can
    // expect that in the same way as an error.
    auto error_of = [](auto reader) -> Read {
        return [reader] {
            auto r = reader();
            return r ? std::string("read") : r.error();
        };
    };
    // An empty object reports `web_pid`, not `pid`, because a WebOwner's own fields are looked for
    // before the owner's. The size cases pad a valid record with spaces, which JSON allows, so
    // only the length decides: 16,384 bytes pass and 16,385 do not. A link is refused even when
    // its target is a valid record, and the fifo has to be refused without waiting for a writer.
    const struct {
        const char* name;
        std::function<void()> setup;
        Read read;
        std::string error;
    } cases[] = {
        {"extra key in the descriptor", [&] { write_text(p, R"({"schema_version":1,"launcher_pid":1,"control_port":2,"nonce":"n","more":0})"); },
         error_of(desktop), "unknown field `more`, expected one of `schema_version`, `launcher_pid`, `control_port`, `nonce`"},
        {"web without runtime", [&] { write_text(p, R"({"pid":1,"started_at_micros":2,"executable":"/e","version":"v","web_pid":3,"address":"a"})"); },
         error_of(web), "missing field `runtime`"},
        {"guard without runtime", [&] { write_text(p, R"({"pid":1,"started_at_micros":2,"executable":"/e","version":"v"})"); },
         error_of(service), "missing field `runtime`"},
        {"web fields first", [&] { write_text(p, "{}"); }, error_of(web), "missing field `web_pid`"},
        {"web from an array", [&] { write_text(p, R"([11,"a",1,2,"/e","/r","v"])"); }, error_of(web),
         "invalid type: sequence, expected struct WebOwner"},
        {"descriptor of the wrong kind", [&] { write_text(p, "\"text\""); }, error_of(desktop),
         "invalid type: string \"text\", expected struct DesktopDescriptor"},
        {"shell of the wrong kind", [&] { write_text(p, "null"); }, error_of(shell), "invalid type: null, expected struct ShellOwner"},
        {"repeated key", [&] { write_text(p, R"({"pid":1,"pid":1})"); }, error_of(shell), "duplicate field `pid`"},
        {"port out of range", [&] { write_text(p, R"({"schema_version":1,"launcher_pid":1,"control_port":70000,"nonce":"n"})"); },
         error_of(desktop), "invalid value: integer `70000`, expected u16"},
        {"half written", [&] { write_text(p, R"({"pid":1,"star)"); }, error_of(shell), "EOF while parsing a string"},
        {"not UTF-8", [&] { write_text(p, "{\"pid\":1,\"executable\":\"\xfe\"}"); }, error_of(shell), "stream did not contain valid UTF-8"},
        {"16,385 bytes", [&] { write_text(p, web_record + std::string(16385 - web_record.size(), ' ')); }, error_of(web), bounded},
        {"symlink to a valid record", [&] { write_text(dir.path() / "real.json", web_record), fs::create_symlink(dir.path() / "real.json", p); },
         error_of(web), bounded},
        {"symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); }, error_of(shell), bounded},
        {"fifo", [&] { ::mkfifo(p.c_str(), 0600); }, error_of(desktop), bounded},
        {"directory", [&] { fs::create_directory(p); }, error_of(service), bounded},
        {"16,384 bytes", [&] { write_text(p, web_record + std::string(16384 - web_record.size(), ' ')); }, error_of(web), "read"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Clears the link, fifo or directory that the case before may have left. A leftover link
        // would send the next write to its target; remove_all deletes the link itself.
        fs::remove_all(p, ec);
        c.setup();
        const std::string got = c.read();
        // Compared as a prefix, so a message may go on after the expected text.
        EXPECT_TRUE(got.starts_with(c.error)) << c.name << ": " << got;
    }
    // A plain file in place of the parent directory is an error, not absence, although no record
    // can exist there.
    write_text(dir.path() / "file", "");
    EXPECT_EQ(restart::read_descriptor<restart::ShellOwner>(dir.path() / "file/record.json").error(),
              "Not a directory (os error 20)");
}

TEST(RecordReaders, DescriptorValidityRule) {
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    // Each invalid case changes one field of the valid first one: schema 2, launcher pid 0, port
    // 0, then a nonce of 31 digits, one with capitals, and 32 letters that are not hexadecimal. A
    // nonce therefore has to be exactly 32 lower-case hexadecimal digits.
    const struct {
        restart::DesktopDescriptor d;
        bool valid;
    } cases[] = {
        {{1, 1, 1, nonce}, true},
        {{2, 1, 1, nonce}, false},
        {{1, 0, 1, nonce}, false},
        {{1, 1, 0, nonce}, false},
        {{1, 1, 1, nonce.substr(1)}, false},
        {{1, 1, 1, "0123456789ABCDEF0123456789abcdef"}, false},
        {{1, 1, 1, std::string(32, 'g')}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.valid(), c.valid) << c.d.nonce;
}
