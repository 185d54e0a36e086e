#include <gtest/gtest.h>

#include "plist_nesting.hpp"

using namespace velloro::platform;
using plist_nesting::Verdict;

TEST(PlistNesting, CountsOnlyElementsThatNest) {
    // With a limit of three levels, <plist><array><array> is as deep as a document may go.
    const struct {
        const char* xml;
        Verdict verdict;
    } cases[] = {
        {"<plist><array><array/></array></plist>", Verdict::Within},
        {"<plist><array><array><array/></array></array></plist>", Verdict::Within},  // the last one is empty
        {"<plist><array><array><string>x</string></array></array></plist>", Verdict::TooDeep},
        {"<plist><array></array><array><array></array></array></plist>", Verdict::Within},  // closed ones count no more
        {"<plist><!-- <array><array><array> --><array/></plist>", Verdict::Within},
        {"<plist><![CDATA[<array><array><array>]]><array/></plist>", Verdict::Within},
        {"<?xml version=\"1.0\"?><!DOCTYPE plist [<!ELEMENT a (b)> <!-- > -->]><plist/>", Verdict::Within},
        {"<plist a=\"<array>\" b='>'><array><array/></array></plist>", Verdict::Within},
        {"<plist><array><array><array", Verdict::Within},  // cut off inside a tag: the reader refuses it
    };
    for (const auto& c : cases)
        EXPECT_EQ(plist_nesting::measure(c.xml, {.depth = 3, .values = 100}), c.verdict) << c.xml;
}
