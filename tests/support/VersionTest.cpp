/*
 * Checks how version text becomes four numbers, how these print and compare, and how they are read
 * from an application bundle's property list. Most tests run a table of cases, each on a fresh
 * Version, and print the case's text or number on failure. The comparison switch
 * Version::ignoreBuild is shared by the whole process, so tests that depend on it set it through a
 * scope object that puts the old value back. The bundle tests work in a temporary home and set
 * file times by hand, since re-reading depends on the modification time.
 */
#include "support/Version.h"
#include "fixtures/TempHome.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

// Restores the switch in its destructor, so the old value comes back even when a failed ASSERT
// leaves the test early.
struct IgnoreBuildScope {
    explicit IgnoreBuildScope(bool value) : old(Version::ignoreBuild.load()) {
        Version::ignoreBuild = value;
    }
    ~IgnoreBuildScope() { Version::ignoreBuild = old; }
    bool old;
};

// EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
// function that returns one. After a failed parse the caller still gets v.
Version parsed(const char* text) {
    Version v;
    EXPECT_TRUE(v.parse(text));
    return v;
}

// A third number lands in patch whatever stands before it, so "1.2b4" is patch 4, not build 4. The
// fields are unsigned but print as signed: "-1" is stored as 4294967295 and printed as -1 again.
// Only four zeros print as "None"; "0.0.0 b1" keeps its numbers.
TEST(Version, ParseTable) {
    struct Case {
        const char* text;
        uint32_t major, minor, patch, build;
        const char* printed;
    } cases[] = {
        {"1.2.3 b4", 1, 2, 3, 4, "1.2.3 b4"},
        {"1.2.3.4", 1, 2, 3, 4, "1.2.3 b4"},
        {"1.2b4", 1, 2, 4, 0, "1.2.4 b0"},
        {"2.0", 2, 0, 0, 0, "2.0.0 b0"},
        {"", 0, 0, 0, 0, "None"},
        {"None", 0, 0, 0, 0, "None"},
        {"abc", 0, 0, 0, 0, "None"},
        {"1.2.3.4.5.6.7.8", 1, 2, 3, 4, "1.2.3 b4"},
        {"1.2.3 B4", 1, 2, 3, 0, "1.2.3 b0"},
        {"-1.0.0 b0", 4294967295u, 0, 0, 0, "-1.0.0 b0"},
        {"0.0.0 b1", 0, 0, 0, 1, "0.0.0 b1"},
        {"3.2.1 b4712", 3, 2, 1, 4712, "3.2.1 b4712"},
        // Digits past the 32-bit range saturate instead of overflowing.
        {"1234567890123456789012345678901234567890.1", 2147483647u, 1, 0, 0, "2147483647.1.0 b0"},
        {"99999999999.-99999999999", 2147483647u, 2147483648u, 0, 0, "2147483647.-2147483648.0 b0"},
    };
    for (const Case& c : cases) {
        Version v;
        // Neither value is the one a parse could plausibly set, so finding 7 and 99 again below
        // proves that parse leaves both fields alone.
        v.setGeneration(7);
        v.bundleTime = 99;
        // Text without a number, such as "" or "abc", still counts as parsed.
        ASSERT_TRUE(v.parse(c.text)) << c.text;
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.patch, c.patch) << c.text;
        EXPECT_EQ(v.build, c.build) << c.text;
        EXPECT_EQ(v.toString(), c.printed) << c.text;
        EXPECT_EQ(v.getGeneration(), 7);
        EXPECT_EQ(v.bundleTime, 99);
        // Printing and parsing back restores the numbers.
        Version back = parsed(v.toString().c_str());
        EXPECT_EQ(back.major, v.major);
        EXPECT_EQ(back.minor, v.minor);
        EXPECT_EQ(back.patch, v.patch);
        EXPECT_EQ(back.build, v.build);
    }
}

TEST(Version, ParseNullKeepsNumbers) {
    Version v(1, 2, 3, 4);
    EXPECT_FALSE(v.parse(nullptr));
    EXPECT_EQ(v.toString(), "1.2.3 b4");
}

// Numbers compare as unsigned values, part by part: 1.10.0 is above 1.9.0, and -1.0.0, stored as
// 4294967295, is above 999.0.0.
TEST(Version, CompareTableUnderBothSettings) {
    enum Relation { Less, Equal, Greater };
    struct Case {
        const char* a;
        const char* b;
        Relation withoutBuild; // ignoreBuild true
        Relation withBuild;    // ignoreBuild false
    } cases[] = {
        // clang-format off
        {"1.2.3 b4", "1.2.3 b9", Equal, Less},
        {"2.1.0 b5", "2.1.0 b9", Equal, Less},
        {"1.10.0 b0", "1.9.0 b0", Greater, Greater},
        {"1.2.3 b4", "1.2.3 b4", Equal, Equal},
        {"-1.0.0 b0", "999.0.0 b0", Greater, Greater},
        {"0.0.0 b1", "None", Equal, Greater},
        {"1.2.4 b0", "1.2.3 b99", Greater, Greater},
    };
    // clang-format on
    for (bool ignore : {true, false}) {
        IgnoreBuildScope scope(ignore);
        for (const Case& c : cases) {
            const Version a = parsed(c.a), b = parsed(c.b);
            const Relation r = ignore ? c.withoutBuild : c.withBuild;
            // The suffix tells which setting failed: three numbers compared without the build,
            // four with it.
            SCOPED_TRACE(std::string(c.a) + " vs " + c.b + (ignore ? " (3)" : " (4)"));
            // All six operators are derived from the one expected relation, so they cannot
            // disagree unnoticed. For Equal, only ==, <= and >= may hold.
            EXPECT_EQ(a == b, r == Equal);
            EXPECT_EQ(a != b, r != Equal);
            EXPECT_EQ(a < b, r == Less);
            EXPECT_EQ(a > b, r == Greater);
            EXPECT_EQ(a <= b, r != Greater);
            EXPECT_EQ(a >= b, r != Less);
            EXPECT_EQ(b < a, r == Greater);
        }
    }
}

// With the build ignored, 0.0.0 b1 compares equal to None, yet it must stay valid.
TEST(Version, ValidityIgnoresSwitch) {
    IgnoreBuildScope scope(true);
    EXPECT_TRUE(Version(0, 0, 0, 1).isValid());
    EXPECT_FALSE(Version().isValid());
    EXPECT_EQ(Version().getGeneration(), 1);
}

// Builds up to 32689 stay as they are; above that only the last four decimal digits remain, so
// 32690 gives 2690 and 40000 gives 0.
TEST(Version, NormalizeBuild) {
    struct Case {
        uint32_t build, expected;
    } cases[] = {{32689, 32689}, {32690, 2690}, {40000, 0}, {4294967295u, 7295}, {0, 0}};
    for (const Case& c : cases) {
        Version v;
        v.build = c.build;
        v.normalizeBuild();
        EXPECT_EQ(v.build, c.expected) << c.build;
    }
}

// A null revision leaves the key out, while "" writes it with an empty value. Both texts go in
// unescaped, so they must not contain XML's special characters.
std::string plistXml(const std::string& shortVersion, const char* revision) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<plist version=\"1.0\"><dict>\n"
                      "<key>CFBundleIdentifier</key><string>com.example.tool</string>\n"
                      "<key>CFBundleShortVersionString</key><string>" +
                      shortVersion + "</string>\n";
    if (revision) {
        xml += std::string("<key>ZRSVNRevision</key><string>") + revision + "</string>\n";
    }
    return xml + "</dict></plist>\n";
}

TEST(Version, ReadFromBundle) {
    fixtures::TempHome home;
    // The path is passed without ".app", which readFromBundle adds itself.
    const std::string bundle = home.file("Tool");
    const std::string plist = bundle + ".app/Contents/Info.plist";

    Version v;
    // Never found and still absent: 0 == 0, nothing read.
    EXPECT_FALSE(v.readFromBundle(bundle.c_str()));

    fixtures::writeFile(plist, plistXml("3.1.0", "12345"));
    fixtures::setMtime(plist, 100);
    ASSERT_TRUE(v.readFromBundle(bundle.c_str()));
    EXPECT_EQ(v.toString(), "3.1.0 b12345");
    EXPECT_NE(v.bundleTime, 0);

    // Unchanged: nothing read again.
    v.build = 1;
    // The build of 1 is a marker: a second read would bring 12345 back.
    EXPECT_FALSE(v.readFromBundle(bundle.c_str()));
    EXPECT_EQ(v.build, 1u);

    struct Change {
        const char* revision;
        const char* expected;
    } changes[] = {{nullptr, "3.2.0 b0"}, {"", "3.2.0 b0"}, {"77", "3.2.0 b77"}};
    long age = 90;
    for (const Change& c : changes) {
        fixtures::writeFile(plist, plistXml("3.2.0", c.revision));
        // Set after writing, which would otherwise leave the current time. The times fall (90, 89,
        // 88), so a different time is enough for a new read; it need not be later.
        fixtures::setMtime(plist, age--);
        EXPECT_TRUE(v.readFromBundle(bundle.c_str()));
        EXPECT_EQ(v.toString(), c.expected);
    }

    // Gone: all zeros, time 0, read anew.
    boost::filesystem::remove_all(bundle + ".app");
    EXPECT_TRUE(v.readFromBundle(bundle.c_str()));
    EXPECT_EQ(v.toString(), "None");
    EXPECT_EQ(v.bundleTime, 0);
}

TEST(Version, ReadFromBundleWithoutVersionKeys) {
    fixtures::TempHome home;
    const std::string bundle = home.file("Empty");
    fixtures::writeFile(bundle + ".app/Contents/Info.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                        "<key>Other</key><string>x</string></dict></plist>");
    Version v(1, 2, 3, 4);
    // True means that the file was read, not that it held a version: the old 1.2.3 b4 is cleared.
    EXPECT_TRUE(v.readFromBundle(bundle.c_str()));
    EXPECT_EQ(v.toString(), "None");
}

TEST(Version, RunningExecutableIsNoBundle) {
    Version v;
    EXPECT_FALSE(v.readRunningBundle());
}

} // namespace
