/*
 * Checks the JSON helpers from lookup to output: tolerant member readers, parsing with a depth
 * limit, number kinds, writing, strings with a reserved length, and a real configuration read from
 * disk. Most tests run a table of cases, with SCOPED_TRACE naming the case that failed. Documents
 * come from a shared parsing helper, and a log capture is usually created after parsing so that it
 * holds only what the calls under test write. The readers never fail hard: a missing or mismatched
 * value gives a default, and the log tells whether the lookup itself went wrong.
 */
#include "support/Json.h"
#include "JsonMessageCapture.h"
#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using zr::json::Document;
using zr::json::Value;

// A failed parse is reported with its text but does not stop the caller, which then gets the null
// document that parse leaves behind. ASSERT macros cannot be used here because they return without
// a value.
Document parsed(const std::string& text) {
    Document doc;
    EXPECT_TRUE(zr::json::parse(doc, text)) << text;
    return doc;
}

std::string notAnObject(const std::string& name) {
    return "3 not an object [" + name + "]\n";
}
std::string notFound(const std::string& name) {
    return "3 rapidJson: member " + name + " not found; please fix it!\n";
}

// Every reader, on every kind of holder, for a name that is not there.
TEST(JsonLookup, MissingMembersOnEveryKindLogAndReadAsDefaults) {
    // isObject decides whether the extra "not an object" line is expected. The empty object counts
    // as an object, so only the missing name matters for it.
    struct Case {
        const char* holder;
        bool isObject;
    } cases[] = {
        {R"({"other": 1})", true}, {"[1, 2]", false}, {R"("text")", false},
        {"null", false},           {"42", false},     {"-1.5", false},
        {"true", false},           {"{}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        Document doc = parsed(c.holder);
        fixtures::JsonMessageCapture capture;

        // hasMember is a question, so a name absent from an object is not logged. Only a holder
        // that is no object produces a line.
        EXPECT_FALSE(zr::json::hasMember(doc, "IV"));
        std::vector<std::string> expected;
        if (!c.isObject) {
            expected.push_back(notAnObject("IV"));
        }
        EXPECT_EQ(capture.lines(), expected);

        capture.clear();
        const Value& missing = zr::json::member(doc, "IV");
        // Addresses are compared, not values: every failed lookup returns the one shared null
        // value, so the reference does not depend on the document.
        EXPECT_EQ(&missing, &zr::json::nullValue());
        EXPECT_TRUE(missing.IsNull());
        EXPECT_EQ(zr::json::getInt(missing), 0);
        EXPECT_FALSE(zr::json::getBool(missing));
        // member adds the "not found" line after any "not an object" line, so a lookup logs one
        // line for an object and two for other holders.
        expected.push_back(notFound("IV"));
        EXPECT_EQ(capture.lines(), expected);

        capture.clear();
        EXPECT_EQ(zr::json::stringMember(doc, "LK", "fallback"), "fallback");
        EXPECT_EQ(zr::json::intMember(doc, "GN", 7), 7);
        // Both default readers miss once and log as much as member does, so the count doubles: 2
        // lines for an object, 4 for anything else.
        EXPECT_EQ(capture.lines().size(), 2 * expected.size());

        // A failed lookup can be passed straight on: the shared null value has size 0, and
        // indexing it gives null again.
        EXPECT_EQ(zr::json::arraySize(missing), 0u);
        EXPECT_TRUE(zr::json::at(missing, 0).IsNull());
    }
}

TEST(JsonLookup, PresentMembersOfEveryKind) {
    Document doc = parsed(R"({"s": "4.2.1 b12", "i": -12, "u": 3000000000, "big": -9000000000,
                              "d": 2.5, "zero": 0.0, "t": true, "f": false, "n": null,
                              "o": {"x": 1}, "a": [1, "two", null], "e": ""})");
    fixtures::JsonMessageCapture capture;
    // The lenient columns are what getInt and getBool return whatever the type. The other two tell
    // whether the optional readers find a value of the exact type.
    struct Case {
        const char* name;
        int lenientInt;
        bool lenientBool;
        bool hasString;
        bool hasInteger;
    } cases[] = {
        {"s", 0, false, true, false},  {"i", -12, true, false, true},
        {"u", 0, true, false, false},  {"big", 0, true, false, false},
        {"d", 0, true, false, false},  {"zero", 0, false, false, false},
        {"t", 0, true, false, false},  {"f", 0, false, false, false},
        {"n", 0, false, false, false}, {"o", 0, false, false, false},
        {"a", 0, false, false, false}, {"e", 0, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(zr::json::hasMember(doc, c.name));
        const Value& v = zr::json::member(doc, c.name);
        EXPECT_EQ(zr::json::getInt(v), c.lenientInt);
        EXPECT_EQ(zr::json::getBool(v), c.lenientBool);
        EXPECT_EQ(zr::json::getString(v).has_value(), c.hasString);
        EXPECT_EQ(zr::json::getInteger(v).has_value(), c.hasInteger);
        // The fallbacks "?" and 99 occur nowhere in the document, so getting one back means the
        // type did not match. The empty string "e" is a real string and is returned as such.
        EXPECT_EQ(zr::json::stringMember(doc, c.name, "?") != "?", c.hasString);
        EXPECT_EQ(zr::json::intMember(doc, c.name, 99) != 99, c.hasInteger);
    }
    EXPECT_TRUE(capture.lines().empty()) << "present members are not logged";

    EXPECT_EQ(zr::json::stringMember(doc, "s"), "4.2.1 b12");
    EXPECT_EQ(zr::json::intMember(doc, "i"), -12);
    // NaN compares unequal to zero and therefore reads as true.
    EXPECT_TRUE(zr::json::getBool(Value(std::nan(""))));
    EXPECT_TRUE(zr::json::getBool(Value(std::numeric_limits<int64_t>::min())));

    const Value& a = zr::json::member(doc, "a");
    ASSERT_EQ(zr::json::arraySize(a), 3u);
    EXPECT_EQ(zr::json::getInt(zr::json::at(a, 0)), 1);
    EXPECT_EQ(zr::json::getString(zr::json::at(a, 1)), "two");
    EXPECT_TRUE(zr::json::at(a, 2).IsNull());
    // 2 to the power 32 would become 0 if it were narrowed to 32 bits and would wrongly select the
    // first element, so the bound has to be checked on the full size_t.
    for (size_t index : {size_t{3}, size_t{1} << 32, std::numeric_limits<size_t>::max()}) {
        EXPECT_EQ(&zr::json::at(a, index), &zr::json::nullValue()) << index;
    }
    EXPECT_EQ(zr::json::arraySize(doc), 0u);
    EXPECT_TRUE(zr::json::at(doc, 0).IsNull()) << "an object is not indexed";
}

TEST(JsonParse, StringsAreCopiedAndTerminated) {
    std::string text = R"({"a": "xyz", "longer member name": "a value longer than inline"})";
    Document doc = parsed(text);
    // The new content has the same length, so it overwrites the existing buffer in place, and a
    // value still pointing there would show '#'.
    text.assign(text.size(), '#'); // nothing may point into the source text
    const auto& first = *doc.MemberBegin();
    EXPECT_EQ(first.name.GetStringLength(), 1u);
    EXPECT_STREQ(first.name.GetString(), "a");
    EXPECT_EQ(first.value.GetStringLength(), 3u);
    EXPECT_STREQ(first.value.GetString(), "xyz");
    EXPECT_EQ(zr::json::stringMember(doc, "longer member name"), "a value longer than inline");
}

TEST(JsonParse, ErrorsAndDepthLeaveANullDocument) {
    std::string deep64 = std::string(64, '[') + std::string(64, ']');
    std::string deep65 = std::string(65, '[') + std::string(65, ']');
    std::string mixed65;
    // Objects and arrays alternate, starting with an object, and the second loop runs backwards so
    // that each closing bracket matches its opener.
    for (int i = 0; i < 65; ++i) {
        mixed65 += i % 2 ? "[" : R"({"k":)";
    }
    for (int i = 64; i >= 0; --i) {
        mixed65 += i % 2 ? "]" : "}";
    }
    // 64 nested arrays are the deepest accepted by default, and 65 are refused. The string with
    // the NUL is built with an explicit length of 5, because otherwise the constructor would stop
    // at the NUL and drop the rest.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {deep64, true},          {deep65, false},
        {mixed65, false},        {std::string(1000000, '['), false},
        {R"({"a": 1,})", false}, {"", false},
        {"{} x", false},         {std::string("\"a\0b\"", 5), false}, // a raw NUL ends the text
        {"[1e400]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The document starts with content, so the checks also show that parse discards the old
        // tree on success and on failure.
        Document doc = parsed(R"({"old": true})");
        EXPECT_EQ(zr::json::parse(doc, c.text), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(doc.IsNull());
        }
        EXPECT_FALSE(zr::json::hasMember(doc, "old"));
    }
    // A custom limit.
    Document doc;
    // The third argument replaces the default depth: three levels exceed a limit of 2 and two
    // levels meet it exactly. The same document is usable after the failed attempt.
    EXPECT_FALSE(zr::json::parse(doc, std::string("[[[]]]"), 2));
    EXPECT_TRUE(zr::json::parse(doc, std::string("[[]]"), 2));
}

TEST(JsonParse, NumbersKeepTheirKindAndExactValue) {
    enum Kind { kInt, kUint, kInt64, kUint64, kDouble };
    // The cases sit on the borders between kinds. 4294967295 is the last 32-bit unsigned value and
    // 4294967296 needs 64 bits, while integers beyond the 64-bit range become doubles. A fraction
    // or an exponent also makes a double, even for 0e99.
    struct Case {
        const char* text;
        Kind kind;
        double value;
    } cases[] = {
        {"0", kUint, 0},
        {"-0", kInt, 0},
        {"4294967295", kUint, 4294967295.0},
        {"4294967296", kUint64, 4294967296.0},
        {"-2147483648", kInt, -2147483648.0},
        {"-2147483649", kInt64, -2147483649.0},
        {"-9223372036854775808", kInt64, -9223372036854775808.0},
        {"-9223372036854775809", kDouble, -9223372036854775809.0},
        {"18446744073709551615", kUint64, 18446744073709551615.0},
        {"18446744073709551616", kDouble, 18446744073709551616.0},
        {"0e99", kDouble, 0},
        {"-0.0000000000000000000000000", kDouble, -0.0},
        {"1e-400", kDouble, 0},
        {"9999.0000040075", kDouble, 9999.0000040075},
        {"2.2250738585072011e-308", kDouble, 2.2250738585072011e-308},
        {"1.5E+2", kDouble, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Document doc = parsed(std::string("[") + c.text + "]");
        const Value& v = zr::json::at(doc, 0);
        EXPECT_EQ(v.IsDouble(), c.kind == kDouble);
        // A non-negative number is stored as unsigned, but getInteger still returns it if it fits
        // an int: 0 does, 4294967295 does not.
        EXPECT_EQ(zr::json::getInteger(v).has_value(),
                  c.kind == kInt || (c.kind == kUint && c.value <= INT32_MAX));
        // One number can answer yes to several type checks, since a small value fits the wider
        // types too. The narrower types are therefore excluded to find the kind that is really
        // needed.
        EXPECT_EQ(v.IsUint64() && !v.IsUint(), c.kind == kUint64);
        EXPECT_EQ(v.IsInt64() && !v.IsInt() && !v.IsUint64(), c.kind == kInt64);
        EXPECT_EQ(v.GetDouble(), c.value);
        // 0.0 and -0.0 compare equal, so the sign needs its own check. The integer "-0" loses its
        // sign, while the negative zero written with a fraction keeps it.
        EXPECT_EQ(std::signbit(v.GetDouble()), std::signbit(c.value));
    }
    // The largest double is about 1.8e308, so these overflow and fail the parse instead of
    // becoming infinity. The underflowing 1e-400 above is accepted as 0.
    for (const char* tooBig : {"[9.9e308]", "[1e309]", "[-1e400]"}) {
        Document doc;
        EXPECT_FALSE(zr::json::parse(doc, std::string(tooBig))) << tooBig;
    }
}

TEST(JsonWrite, DoublesWithSeventeenDigits) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2"},
        {0.1, "0.10000000000000001"},
        {1e21, "1e+21"},
        {-0.5, "-0.5"},
        {1.0 / 3, "0.33333333333333331"},
        {123456789.0, "123456789"},
        {1e-7, "9.9999999999999995e-08"},
        {5e-324, "4.9406564584124654e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
    };
    for (const Case& c : cases) {
        Value array(rapidjson::kArrayType);
        Document doc;
        array.PushBack(Value(c.value), doc.GetAllocator());
        std::string written = zr::json::write(array);
        EXPECT_EQ(written, "[" + std::string(c.text) + "]");
        // Read back, every value is the same double.
        Document back = parsed(written);
        ASSERT_EQ(zr::json::arraySize(back), 1u);
        EXPECT_EQ(back[0].GetDouble(), c.value) << written;
    }
    // JSON has no notation for NaN or infinity, so the whole output is empty, not just the one
    // value.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(zr::json::write(Value(bad)), "");
    }
    EXPECT_EQ(zr::json::write(parsed(R"({"a":[1,-2,3000000000,"x\n\u0000"],"b":null})")),
              R"({"a":[1,-2,3000000000,"x\n\u0000"],"b":null})");
}

TEST(JsonString, FixedStrings) {
    Document doc;
    zr::json::MemoryPoolAllocator* pool = &doc.GetAllocator();
    char poolText[32];
    // The log prints the allocator's address with %p. Formatting the pointers the same way here,
    // null included, avoids depending on how the platform writes them.
    snprintf(poolText, sizeof poolText, "%p", static_cast<void*>(pool));
    char nullText[32];
    snprintf(nullText, sizeof nullText, "%p", static_cast<void*>(nullptr));
    const std::string longText = "a text too long to sit inside the value";
    // The rows together give the rule: without a pool the call is always refused, and with a pool
    // a maximum of 0 is accepted only for an empty text. A refused call logs one line and leaves
    // the value null.
    struct Case {
        std::string text;
        bool withPool;
        size_t maxLength;
        bool isString;
        std::vector<std::string> lines;
    } cases[] = {
        {"xyz", true, 3, true, {}},
        {"xyz", true, 1, true, {}}, // grows to hold the whole text
        {"", true, 0, true, {}},
        {longText, true, 100, true, {}},
        {"xyz",
         true,
         0,
         false,
         {"3 rapidjson: SetStringRaw(xyz): error: allocator(" + std::string(poolText) +
          ") missing or max_length(0) == 0\n"}},
        {"xyz",
         false,
         3,
         false,
         {"3 rapidjson: SetStringRaw(xyz): error: allocator(" + std::string(nullText) +
          ") missing or max_length(3) == 0\n"}},
        {"",
         false,
         0,
         false,
         {"3 rapidjson: SetStringRaw(): error: allocator(" + std::string(nullText) +
          ") missing or max_length(0) == 0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.maxLength));
        fixtures::JsonMessageCapture capture;
        Value value;
        zr::json::setStringRaw(value, c.text.data(), c.text.size(), c.withPool ? pool : nullptr,
                               c.maxLength);
        EXPECT_EQ(value.IsString(), c.isString);
        EXPECT_EQ(value.IsNull(), !c.isString);
        if (c.isString) {
            EXPECT_EQ(value.GetStringLength(), c.text.size());
            EXPECT_STREQ(value.GetString(), c.text.c_str());
            // The same characters at a different address show that the text was copied and does
            // not refer to the caller's memory.
            EXPECT_NE(value.GetString(), c.text.c_str());
        }
        EXPECT_EQ(capture.lines(), c.lines);
    }

    // The explicit length of 7 carries the text past its embedded NUL, so the comparison must use
    // the stored length too.
    Value fixed = zr::json::fixedString("abc\0def", 7, pool);
    EXPECT_EQ(std::string(fixed.GetString(), fixed.GetStringLength()), std::string("abc\0def", 7));
}

TEST(JsonString, ProhibitedAllocationIsLoggedAndDone) {
    Document doc;
    doc.GetAllocator().allocationProhibited = true;
    const std::string longText = "a text too long to sit inside the value";
    fixtures::JsonMessageCapture capture;
    Value value = zr::json::fixedString(longText.data(), longText.size(), &doc.GetAllocator());
    EXPECT_EQ(zr::json::getString(value), longText);
    auto lines = capture.lines();
    // Only the first two lines are compared, because Malloc follows its own line with one giving
    // the allocator totals, and those depend on other pools.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "3 rapidjson: SetStringRaw(" + longText + "): error: allocation prohibited\n");
    // The text has 39 characters and the terminator adds one, so the allocator is asked for 40
    // bytes.
    EXPECT_EQ(lines[1], "3 rapidJson: Malloc: allocation prohibited, size = " +
                            std::to_string(longText.size() + 1) + "\n");
}

// Without the environment variable the path is relative, so the tests then have to be started from
// the source directory.
std::string fixtureText(const std::string& name) {
    const char* source = getenv("REDAZERA_TEST_SOURCE");
    return fixtures::readFile(std::string(source ? source : ".") + "/tests/fixtures/publish/" +
                              name);
}

TEST(JsonPublishConfiguration, FixtureReadsThroughCheckedReadersAndRoundTrips) {
    const std::string text = fixtureText("varaPublishConf.json");
    ASSERT_FALSE(text.empty());
    Document doc = parsed(text);
    // The capture spans all lookups below. Optional members are therefore asked for with hasMember
    // before they are read, since reading a missing one would log a line and fail the final check.
    fixtures::JsonMessageCapture capture;

    const Value& products = zr::json::member(doc, "products");
    ASSERT_GT(zr::json::arraySize(products), 10u);
    std::set<std::string> macIds;
    for (size_t i = 0; i < zr::json::arraySize(products); ++i) {
        const Value& entry = zr::json::at(products, i);
        // An entry without an "OS" member is treated like one for MacOs, and only entries that
        // name another system are skipped.
        if (zr::json::hasMember(entry, "OS") && zr::json::stringMember(entry, "OS") != "MacOs") {
            continue;
        }
        std::string id = zr::json::stringMember(entry, "ID");
        macIds.insert(id);
        EXPECT_FALSE(zr::json::stringMember(entry, "IV").empty()) << id;
        EXPECT_FALSE(zr::json::stringMember(entry, "IF").empty()) << id;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(zr::json::stringMember(entry, "LK").rfind("https://", 0), 0u) << id;
        if (zr::json::hasMember(entry, "MD5")) {
            std::string md5 = zr::json::stringMember(entry, "MD5");
            EXPECT_TRUE(md5.empty() || md5.size() == 32) << id;
        }
    }
    EXPECT_TRUE(macIds.count("REDAZERA"));
    EXPECT_TRUE(macIds.count("KESTAR-FIRMWARE"));
    const Value& generations = zr::json::member(doc, "firmware_generations");
    ASSERT_GT(zr::json::arraySize(generations), 0u);
    EXPECT_EQ(zr::json::intMember(zr::json::at(generations, 0), "GN"), 2);
    // The streamed message is evaluated only when the check fails, so the first line is not
    // accessed while the list is empty.
    EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];

    const std::string written = zr::json::write(doc);
    Document back = parsed(written);
    EXPECT_TRUE(back == doc);
    // RapidJSON compares objects without regard to member order, so comparing the texts
    // additionally shows that the order survives the round trip.
    EXPECT_EQ(zr::json::write(back), written);
    EXPECT_EQ(written.find('\n'), std::string::npos) << "compact";
}

} // namespace
