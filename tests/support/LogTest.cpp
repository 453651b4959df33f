#include "support/Log.h"
#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Received {
    int level = -100;
    std::string file;
    int line = 0;
    std::string message;
    int calls = 0;
};
Received g_received;

void recordCallback(int level, const char* file, int line, const char* message) {
    g_received.level = level;
    g_received.file = file;
    g_received.line = line;
    g_received.message = message;
    ++g_received.calls;
}

struct CallbackScope {
    CallbackScope() {
        g_received = {};
        setLogCallback(&recordCallback);
    }
    ~CallbackScope() { setLogCallback(nullptr); }
};

TEST(LogSink, LevelsWithoutCallback) {
    struct Case {
        int level;
        bool written;
        // clang-format off
    } cases[] = {{-1, false}, {0, true}, {3, true}, {6, true}, {7, true}, {8, false}, {1000, false}};
    // clang-format on
    for (const Case& c : cases) {
        fixtures::LogCapture log;
        logMessage(c.level, "file.cpp", 12, "hello %d\n", 5);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << "level " << c.level;
        if (c.written) {
            EXPECT_EQ(lines[0].priority, c.level);
            EXPECT_EQ(lines[0].text, "In file.cpp, line 12: hello 5\n");
        }
    }
}

TEST(LogSink, CallbackGetsEveryLevelWithoutPrefix) {
    for (int level : {-1, 0, 8, 42}) {
        fixtures::LogCapture log;
        CallbackScope scope;
        logMessage(level, "a.cpp", 3, "message %s", "x");
        EXPECT_EQ(g_received.calls, 1);
        EXPECT_EQ(g_received.level, level);
        EXPECT_EQ(g_received.file, "a.cpp");
        EXPECT_EQ(g_received.line, 3);
        EXPECT_EQ(g_received.message, "message x");
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(LogSink, CategoryIgnoresCallbackAndFormatsLikePrefix) {
    fixtures::LogCapture log;
    CallbackScope scope;
    logWithCategory("zeroconf_category", 3, "b.cpp", 7, "errorCode = %d\n", -65563);
    logWithCategory(nullptr, 4, "b.cpp", 8, "plain\n");
    logWithCategory("zeroconf_category", 9, "b.cpp", 9, "dropped\n");
    EXPECT_EQ(g_received.calls, 0);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "In b.cpp, line 7:  zeroconf_category: errorCode = -65563\n");
    EXPECT_EQ(lines[1].text, "In b.cpp, line 8: plain\n");
    EXPECT_EQ(lines[1].priority, 4);
}

TEST(LogSink, TruncatesAtBuffer) {
    const std::string longText(3000, 'x');
    const std::string longFile(1500, 'f');
    struct Case {
        std::string file;
        std::string expectedPrefix;
        size_t expectedLength;
    } cases[] = {
        {"c.cpp", "In c.cpp, line 1: ", 1023},
        {longFile, "In " + longFile.substr(0, 1020), 1023},
    };
    for (const Case& c : cases) {
        fixtures::LogCapture log;
        logMessage(6, c.file.c_str(), 1, "%s", longText.c_str());
        logWithCategory("cat", 6, c.file.c_str(), 1, "%s", longText.c_str());
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.text.size(), c.expectedLength);
            EXPECT_EQ(line.text.rfind(c.expectedPrefix, 0), 0u);
        }
        if (c.file.size() > 1024) {
            // The prefix alone fills the buffer: no message text at all.
            EXPECT_EQ(log.lines()[0].text.find('x'), std::string::npos);
        }
    }
}

TEST(LogSink, ArgumentsAreNotFormattedTwice) {
    fixtures::LogCapture log;
    logMessage(6, "d.cpp", 2, "%s", "literal %d %s");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "In d.cpp, line 2: literal %d %s");
}

TEST(LogSink, BaseNameOfCallerPath) {
    EXPECT_STREQ(zr::baseName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(zr::baseName("plain.cpp"), "plain.cpp");
    EXPECT_STREQ(zr::baseName("dir/"), "");
    fixtures::LogCapture log;
    ZR_LOG(6, "via macro\n");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text.rfind("In LogTest.cpp, line ", 0), 0u);
}

} // namespace
