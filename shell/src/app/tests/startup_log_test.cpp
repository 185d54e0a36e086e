#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/startup_log.hpp"
#include "test_support.hpp"

namespace sl = velloro::shell::app::startup_log;
namespace json = velloro::platform::json;

TEST(StartupLog, SanitizesUrls) {
    const struct { std::string in, out; } cases[] = {
        {"https://user:secret@Example.com:8443/a/../b?token=x#frag", "https://example.com:8443/b"},
        {"http://127.0.0.1:80/p", "http://127.0.0.1/p"},
        {"velloro-app://localhost/loading.html", "[redacted]"},
        {"file:///etc/passwd", "[redacted]"},
        {"not a url", "[redacted]"},
        {"", ""},
        {"https://h.test/" + std::string(16384, 'a'), "[redacted]"},
        {"https://h.test/" + std::string(3000, 'a'), ("https://h.test/" + std::string(3000, 'a')).substr(0, 2048)},
    };
    for (const auto& c : cases) EXPECT_EQ(sl::sanitize_url(c.in), c.out) << c.in.substr(0, 60);
}

TEST(StartupLog, SanitizesTexts) {
    const struct { std::string in, out; } cases[] = {
        {"failed (https://h.test/x?secret=1) here", "failed (https://h.test/x here"},
        {"see \"HTTPS://H.test/a#b\"", "see \"https://h.test/a"},
        {"at file:///home/u/x.js:1", "at [redacted]"},
        {"at //cdn.test/x.js", "at [redacted]"},
        {"at a//b", "at [redacted]"},
        {"load app.js?v=123 and x#y", "load app.js and x"},
        {"Authorization: BeArEr abc", "[redacted]"},
        {"Authorization: Be arer abc", "[redacted]"},
        {"value token = abc", "[redacted]"},
        {"value TOKEN%3Dabc", "[redacted]"},
        {"tokens are fine", "tokens are fine"},
        {"line1\n  at f (x)\tend\x01", "line1 at f (x)end"},
        {"  spaced   out  ", "spaced out"},
        {std::string(16385, 'a'), "[redacted]"},
        {std::string(3000, 'b'), std::string(2048, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(sl::sanitize_text(c.in), c.out) << c.in.substr(0, 60);
}

TEST(StartupLog, ReadsDiagnosticsAndRendersSortedKeys) {
    auto doc = json::parse(R"({"kind":"resource-error","page":"https://a:b@h.test/p?q","source":"","message":"m",)"
                           R"("stack":"s","line":null,"extra":1})");
    ASSERT_TRUE(doc);
    auto d = sl::Diagnostic::from_json(*doc);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(sl::render(*d, 42),
              R"({"column":null,"kind":"resource-error","line":null,"message":"m","page":"https://h.test/p","source":"","stack":"s","timestampMs":42})"
              "\n");
    d->line = 3;
    d->column = 7;
    EXPECT_NE(sl::render(*d, 1).find(R"("column":7,"kind":"resource-error","line":3,)"), std::string::npos);

    auto bad_kind = json::parse(R"({"kind":"warning","page":"","source":"","message":"","stack":""})");
    EXPECT_EQ(sl::Diagnostic::from_json(*bad_kind).error(),
              "unknown variant `warning`, expected one of `error`, `resource-error`, `unhandled-rejection` at line 1 column 17");
    auto missing = json::parse(R"({"kind":"error","page":"","source":"","message":""})");
    EXPECT_EQ(sl::Diagnostic::from_json(*missing).error(), "missing field `stack` at line 1 column 51");
}

TEST(StartupLog, AppendsWithinTheFileLimit) {
    TempDir tmp;
    sl::Diagnostic d{sl::Kind::Error, "https://h.test/", "", "boom", "", std::nullopt, std::nullopt};
    ASSERT_TRUE(sl::record(tmp.path(), d));
    const auto path = sl::log_path(tmp.path());
    EXPECT_EQ(path.parent_path(), tmp.path() / "logs");
    const auto first = read_text(path);
    EXPECT_EQ(first.back(), '\n');
    EXPECT_NE(first.find(R"("message":"boom")"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A file made 0644 elsewhere is reset; a line that would pass 256 KiB is dropped, the call succeeds.
    ::chmod(path.c_str(), 0644);
    const std::size_t line_size = first.size();
    std::filesystem::resize_file(path, sl::file_limit_bytes - line_size + 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sl::record(tmp.path(), d));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find(R"("message":"boom")"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path), sl::file_limit_bytes - line_size + 1);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly at the limit still fits.
    std::filesystem::resize_file(path, sl::file_limit_bytes - line_size);
    ASSERT_TRUE(sl::record(tmp.path(), d));
    EXPECT_EQ(std::filesystem::file_size(path), sl::file_limit_bytes);
}

TEST(StartupLog, ReportsAnUnwritableDirectory) {
    TempDir tmp;
    write_text(tmp.path() / "logs", "not a directory");
    testing::internal::CaptureStderr();
    sl::Diagnostic d{sl::Kind::UnhandledRejection, "", "", "x", "", 1, 2};
    auto r = sl::record(tmp.path(), d);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_NE(printed.find("unhandled-rejection"), std::string::npos);
}

TEST(StartupLog, WritesNothingThroughALinkOrFifoPlantedAtItsName) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "logs");
    const auto path = sl::log_path(tmp.path());
    const auto victim = tmp.path() / "victim";
    write_text(victim, "victim\n");
    ::chmod(victim.c_str(), 0644);
    const sl::Diagnostic d{sl::Kind::Error, "", "", "planted", "", std::nullopt, std::nullopt};
    for (const bool dangling : {false, true}) {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(dangling ? tmp.path() / "created" : victim, path);
        testing::internal::CaptureStderr();
        auto r = sl::record(tmp.path(), d);
        (void)testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r) << dangling;
        EXPECT_EQ(r.error().raw_os_error(), ELOOP);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "created"));
    EXPECT_EQ(read_text(victim), "victim\n");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the link's target keeps its mode";

    // A FIFO without a reader is refused at once instead of holding the writer.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    auto r = sl::record(tmp.path(), d);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().raw_os_error(), ENXIO);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}
