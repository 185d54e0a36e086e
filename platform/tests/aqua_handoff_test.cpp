/*
 * Checks the messages that the two sides of a desktop launch exchange, and the frames that carry
 * them. Requests and replies are compared with their exact JSON text, parsed back, and fed
 * malformed variants that have to be refused. Frames go through a real socket pair, which lets the
 * tests cut a frame short or close one end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "velloro/platform/aqua_handoff.hpp"
#include "velloro/platform/unique_fd.hpp"

using namespace velloro::platform;
using namespace velloro::platform::macos_aqua_process;

namespace {

// Connected stream sockets in which a is the writing end and b the reading end; only b has the
// receive timeout. A test can reset either end early to act as a vanished peer.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
        timeval limit{2, 0};  // a read that should not happen fails instead of hanging the test
        ::setsockopt(b.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
};

// Builds a frame's four-byte length prefix, most significant byte first, so 10 becomes 00 00 00
// 0A. It lets tests announce a length that does not match what they send.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace

TEST(AquaHandoff, RequestTravelsAsRawBytes) {
    const Request request{"/bin/\xff", {"a", "", "\x80z"}, {{"A", "1"}, {"B\xfe", ""}}, "/"};
    const std::string text = serialize_request(request);
    // Strings travel as arrays of byte values because JSON text could not hold 0xff or 0x80 on
    // their own. Empty strings stay as empty arrays instead of being dropped.
    EXPECT_EQ(text,
              R"({"program":[47,98,105,110,47,255],"arguments":[[97],[],[128,122]],)"
              R"("environment":[[[65],[49]],[[66,254],[]]],"directory":[47]})");
    auto back = parse_request(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, request);

    // Other keys (of any shape) are skipped, and white space may surround the tokens.
    auto extra = parse_request(
        R"( { "x": {"program": 5, "y": [[1, {"z": null}]]}, "program" : [ 47 ], "arguments": [], "w": "s",)"
        R"( "environment": [], "directory": [47], "v": [true] } )");
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(*extra, (Request{"/", {}, {}, "/"}));
}

TEST(AquaHandoff, InvalidRequestsAreRefused) {
    // Completes the entries that vary only the program, so those are refused for that field and
    // not for another missing key.
    const char* base_tail = R"("arguments":[],"environment":[],"directory":[47]})";
    const std::vector<std::string> invalid = {
        R"({"program":[47],"arguments":[],"environment":[]})",                      // no directory
        std::string(R"({"program":[256],)") + base_tail,                           // not a byte
        std::string(R"({"program":[-1],)") + base_tail,
        std::string(R"({"program":[1.5],)") + base_tail,
        std::string(R"({"program":"/bin/sh",)") + base_tail,                       // wrong type
        std::string(R"({"program":[47],"program":[47],)") + base_tail,             // repeated key
        std::string(R"({"program":[47],)") + base_tail + " x",                     // trailing text
        R"({"program":[47],"arguments":[5],"environment":[],"directory":[47]})",
        R"({"program":[47],"arguments":[],"environment":[[[65]]],"directory":[47]})",
        R"({"program":[47],"arguments":[],"environment":[[[65],[66],[67]]],"directory":[47]})",
        R"({"program":[47],"arguments":[],"environment":[[[65],5]],"directory":[47]})",
        R"({"program":[47],"arguments":[],"environment":[],"directory":{}})",
        R"([[47],[],[],[47]])",
        "",
    };
    for (const auto& text : invalid) EXPECT_FALSE(parse_request(text)) << text;
}

TEST(AquaHandoff, Replies) {
    EXPECT_EQ(serialize_reply(Started{42, 1700000000123456}), R"({"Started":{"pid":42,"started_at_micros":1700000000123456}})");
    EXPECT_EQ(serialize_reply(Failed{"no \"such\" file"}), R"({"Failed":"no \"such\" file"})");
    // 18446744073709551615 is the largest 64-bit unsigned value; it would lose digits if the
    // parser went through a double.
    for (const Reply& r : {Reply{Started{7, 18446744073709551615ull}}, Reply{Failed{"x"}}}) {
        auto back = parse_reply(serialize_reply(r));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r);
    }
    // The pid 4294967296 is 2 to the 32nd, one more than 32 bits can hold, and has to be refused
    // rather than wrapped to 0.
    for (const char* bad : {R"("Started")", R"({"started":{"pid":1,"started_at_micros":2}})", R"({"Other":1})",
                            R"({"Started":{"pid":1}})", R"({"Started":{"started_at_micros":2}})",
                            R"({"Failed":"x"} x)", R"({"Failed":5})", R"({"Failed":"a","Started":{}})",
                            R"({"Started":{"pid":4294967296,"started_at_micros":2}})", "[]"})
        EXPECT_FALSE(parse_reply(bad)) << bad;
    auto unknown = parse_reply(R"({"Other":1})");
    // Column 8 is the closing quote of the key, the eighth character of the text.
    EXPECT_EQ(unknown.error(), "unknown variant `Other`, expected `Started` or `Failed` at line 1 column 8");
}

TEST(AquaHandoff, FramesAndLimits) {
    {
        SocketPair s;
        ASSERT_TRUE(write_frame(s.a.get(), "hello"));
        // An empty frame is just a header. Reading it second also shows that the first read took
        // exactly its own bytes.
        ASSERT_TRUE(write_frame(s.a.get(), ""));
        auto first = read_frame(s.b.get(), 5);  // a length equal to the limit is accepted
        ASSERT_TRUE(first) << first.error().display();
        EXPECT_EQ(*first, "hello");
        auto empty = read_frame(s.b.get(), 5);
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, "");
    }
    {
        // Refused on the header alone: no payload was ever sent, so reading one would time out.
        SocketPair s;
        const std::string h = header(reply_frame_limit + 1);
        ASSERT_EQ(::send(s.a.get(), h.data(), h.size(), 0), 4);
        auto r = read_frame(s.b.get(), reply_frame_limit);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(PlatformError::Kind::Invalid));
        EXPECT_EQ(r.error().display(), "desktop launch frame is too large");
    }
    {
        SocketPair s;
        const std::string partial = header(10) + "abc";
        // Four header bytes plus three of the ten announced payload bytes make 7. Closing the
        // writer then ends the stream in the middle of the payload.
        ASSERT_EQ(::send(s.a.get(), partial.data(), partial.size(), 0), 7);
        s.a.reset();
        auto r = read_frame(s.b.get(), 100);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(PlatformError::Kind::Io));
        EXPECT_EQ(r.error().display(), "failed to fill whole buffer");
    }
    {
        SocketPair s;
        s.b.reset();
        auto r = write_frame(s.a.get(), "x");  // the peer is gone: an error, not SIGPIPE
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(PlatformError::Kind::Io));
    }
    // The limit counts characters, not bytes: the second one takes two bytes, so the result is
    // three bytes long and is not cut inside a sequence.
    EXPECT_EQ(first_characters("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_characters(std::string(700, 'x'), failed_message_characters).size(), 600u);
    EXPECT_EQ(first_characters("ab", 600), "ab");
}
