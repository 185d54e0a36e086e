/*
 * Pins the exact text an event takes on its way to the page: compact JSON, then the script call
 * that carries it. Whole strings are compared, so a change of key order, spacing or number format
 * fails a case.
 */
#include <gtest/gtest.h>

#include "downloads/events.hpp"

namespace velloro::shell::downloads {
namespace {

TEST(DownloadEvents, CompactObjectsInKeyOrderWithoutAbsentKeys) {
    // An unset field drops its key, even fileName in the fourth row. A whole speed keeps its
    // decimal point (2621440.0), UTF-8 letters pass through unescaped, and quotes inside a path
    // are escaped.
    const struct { NativeDownloadEvent event; std::string json; } cases[] = {
        {{.id = "d1", .phase = "failed", .file_name = "a.txt", .error = "Not found", .http_status = 404},
         R"({"id":"d1","phase":"failed","fileName":"a.txt","error":"Not found","httpStatus":404})"},
        {{.id = "d1", .phase = "cancelled", .file_name = "a.txt"}, R"({"id":"d1","phase":"cancelled","fileName":"a.txt"})"},
        {{.id = "d1", .phase = "downloading", .file_name = "a.txt", .downloaded_bytes = 262144, .total_bytes = 1048576,
          .speed_bytes_per_sec = 2621440.0},
         R"({"id":"d1","phase":"downloading","fileName":"a.txt","downloadedBytes":262144,"totalBytes":1048576,"speedBytesPerSec":2621440.0})"},
        {{.id = "d1", .phase = "downloading", .downloaded_bytes = 1, .speed_bytes_per_sec = 0.1},
         R"({"id":"d1","phase":"downloading","downloadedBytes":1,"speedBytesPerSec":0.1})"},
        {{.id = "webview-download-1", .phase = "completed", .file_name = "r\xC3\xA9sum\xC3\xA9.pdf",
          .downloaded_bytes = 3, .total_bytes = 3, .saved_path = "/home/u/Downloads/\"q\".pdf"},
         "{\"id\":\"webview-download-1\",\"phase\":\"completed\",\"fileName\":\"r\xC3\xA9sum\xC3\xA9.pdf\","
         "\"downloadedBytes\":3,\"totalBytes\":3,\"savedPath\":\"/home/u/Downloads/\\\"q\\\".pdf\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.event), c.json);
}

TEST(DownloadEvents, ScriptCallsTheBridgeOnlyWhenThePageHasIt) {
    // The "?." makes the call do nothing on a page that has not defined the function, instead of
    // raising an error.
    EXPECT_EQ(dispatch_script({.id = "x", .phase = "completed"}),
              R"(window.__velloroDispatchDownloadEvent?.({"id":"x","phase":"completed"});)");
}

}  // namespace
}  // namespace velloro::shell::downloads
