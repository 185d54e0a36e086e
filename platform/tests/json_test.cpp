/*
 * Checks the JSON reader and writer by exact results: decoded values, error texts with line and
 * column, and output bytes. Text goes through json::parse, and for typed records on through a
 * Record that takes the fields one by one and hands over its error at the end. The last tests work
 * on the parsed tree and the writer directly, covering repeated keys, escapes and UTF-8.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "velloro/platform/json.hpp"

namespace json = velloro::platform::json;

namespace {

struct Owner {
    std::uint32_t pid;
    std::uint64_t started_at_micros;
    std::string executable;
    std::optional<std::string> version;
};

// Syntax errors and repeated keys come back from parse; missing or mistyped fields surface only in
// finish(), so the values in `o` mean nothing until it has returned no error. Braced initialisers
// run left to right, which fixes the order in which fields are asked for and so which problem is
// the first.
std::expected<Owner, std::string> read_owner(std::string_view text, bool deny_unknown = false) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    json::Record r(*doc, "struct ShellOwner");
    Owner o{r.required<std::uint32_t>("pid"), r.required<std::uint64_t>("started_at_micros"),
            r.required<std::string>("executable"), r.optional<std::string>("version")};
    if (auto e = r.finish(deny_unknown)) return std::unexpected(*e);
    return o;
}

}  // namespace

TEST(Json, ReadsRecordsFromObjectsAndArrays) {
    // 18446744073709551615 is the largest 64-bit value and would lose digits if it passed through
    // a double. The extra key "other" is accepted because deny_unknown is false.
    auto o = read_owner(R"({"pid":42,"started_at_micros":18446744073709551615,"executable":"/bin/x","other":[1]})");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->pid, 42u);
    EXPECT_EQ(o->started_at_micros, 18446744073709551615ull);
    EXPECT_EQ(o->executable, "/bin/x");
    EXPECT_FALSE(o->version);

    // An array is matched by position, in the order the fields are asked for: 7 is the pid, 9 the
    // start time, then the executable and the version.
    auto a = read_owner(R"([7, 9, "/e", "1.0"])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->pid, 7u);
    EXPECT_EQ(a->version, "1.0");
}

TEST(Json, ReportsTheFirstProblemWithItsPosition) {
    const struct {
        std::string_view text;
        bool deny_unknown;
        std::string_view error;
    } cases[] = {
        {R"({"pid":1,"pid":2})", false, "duplicate field `pid` at line 1 column 14"},
        {R"({"pid":1,"executable":"x"})", false, "missing field `started_at_micros` at line 1 column 26"},
        {R"({"pid":"1","started_at_micros":2,"executable":"x"})", false,
         "invalid type: string \"1\", expected u32 at line 1 column 10"},
        {R"({"pid":-1,"started_at_micros":2,"executable":"x"})", false,
         "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {R"({"pid":1.5,"started_at_micros":2,"executable":"x"})", false,
         "invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
        {"{\"pid\":1,\n\"started_at_micros\":2,\"executable\":\"x\",\"extra\":true}", true,
         "unknown field `extra`, expected one of `pid`, `started_at_micros`, `executable`, `version` at line 2 "
         "column 46"},
        {R"("text")", false, "invalid type: string \"text\", expected struct ShellOwner at line 1 column 6"},
        {R"({"pid":1} x)", false, "trailing characters at line 1 column 10"},
        {R"({"pid":)", false, "EOF while parsing a value at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = read_owner(c.text, c.deny_unknown);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(Json, RepeatedKeysAreFoundInObjectsOfAnySize) {
    // A few keys are compared one by one, more are kept in a set: either way a repeat of the first
    // or the last key is found, and distinct keys are never taken for one.
    for (std::size_t n : {3u, 15u, 16u, 17u, 100'000u}) {
        // The text is left open after a comma, so each document below adds one more member: with n
        // = 3 the distinct one has k0, k1, k2 and last, which makes 4.
        std::string text = "{";
        for (std::size_t i = 0; i < n; ++i) text += fmt::format("\"k{}\":{},", i, i);
        auto distinct = json::parse(text + "\"last\":0}");
        ASSERT_TRUE(distinct) << n << ": " << distinct.error();
        EXPECT_EQ(distinct->members.size(), n + 1);
        for (std::size_t repeat : {std::size_t{0}, n - 1}) {
            // Ends at the closing quote of the repeated key, so its length is the expected column.
            // For n = 3 the prefix has 22 characters and "k0" adds 4, giving column 26.
            const std::string upto_key = text + fmt::format("\"k{}\"", repeat);
            auto r = json::parse(upto_key + ":0}");
            ASSERT_FALSE(r) << n;
            EXPECT_EQ(r.error(), fmt::format("duplicate field `k{}` at line 1 column {}", repeat, upto_key.size()));
        }
    }
}

TEST(Json, StringsUnescapeAndTheWriterKeepsKeyOrder) {
    auto v = json::parse(R"(["a\"b\\\u00e9\ud83d\ude00\n"])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->items.at(0).text, "a\"b\\\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_FALSE(json::parse(R"(["\ud83d"])"));
    EXPECT_FALSE(json::parse("[\"a\x01\"]"));
    // Raw text must be UTF-8, in keys as in values: what the writer gives back is what was read.
    auto raw = json::parse("[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->items.at(0).text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // In turn: a byte that cannot occur in UTF-8, a sequence cut short inside a key, an encoded
    // surrogate, and an overlong form of "/".
    for (std::string_view bad : {"[\"ab\xF9\xF9\"]", "{\"k\xC3\":1}", "[\"\xED\xA0\x80\"]", "[\"\xC0\xAF\"]"}) {
        auto r = json::parse(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("invalid unicode code point at line 1 column ")) << r.error();
    }

    // Unlike the reader, the writer accepts a bad byte: \xff comes out as U+FFFD, the bytes EF BF
    // BD, and the keys stay in the order of insertion.
    nlohmann::ordered_json o;
    o["pid"] = 5;
    o["started_at_micros"] = 6;
    o["executable"] = std::string("/x\xff");
    EXPECT_EQ(json::write_compact(o), "{\"pid\":5,\"started_at_micros\":6,\"executable\":\"/x\xEF\xBF\xBD\"}");
}
