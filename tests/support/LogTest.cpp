/*
 * Checks the logging functions: which levels reach the system log, when a callback takes over, how
 * the prefix and category are laid out, and how long or unprintable messages are cut and escaped.
 * System log lines are read back through a capture object, while callback deliveries are stored in
 * one global record by a plain function. A scope object clears that record, installs the callback
 * and removes it again, so it must be alive during the calls it observes. An installed callback
 * receives ordinary messages in place of the system log, but category messages bypass it.
 */
#include "support/Log.h"
#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Received {
    // No test logs at level -100, so this value means that the callback has not run.
    int level = -100;
    std::string file;
    int line = 0;
    std::string message;
    int calls = 0;
};
Received g_received;

// The callback is a plain function pointer and cannot carry state, hence the global record. The
// texts are copied into strings, so the record does not depend on the pointers after the call
// returns.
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
    // Removal in the destructor also covers an ASSERT that leaves the test early, so the callback
    // cannot leak into later tests.
    ~CallbackScope() { setLogCallback(nullptr); }
};

TEST(LogSink, LevelsWithoutCallback) {
    // The system log takes levels 0 to 7, the range of syslog priorities, and drops everything
    // outside it without a line.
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
    // -1, 8 and 42 would be dropped by the system log. The callback still gets them, so the range
    // check does not apply on that path.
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
    // With a null category the line has the plain prefix and one space after the colon. With a
    // category there are two spaces before its name.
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
            // One expected prefix serves both calls, because the category line differs only after
            // the first space that follows the colon.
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
    // The text contains format directives but arrives as an argument, so a second formatting pass
    // would try to read arguments that do not exist.
    logMessage(6, "d.cpp", 2, "%s", "literal %d %s");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "In d.cpp, line 2: literal %d %s");
}

// A message is one line whichever way it leaves: the control characters in its text are
// escaped, and only its own final newline stays.
TEST(LogSink, EscapesControlCharactersOnEveryPath) {
    // Backslashes already in the text are not doubled, and bytes above 0x7f pass unchanged so that
    // UTF-8 text stays readable.
    const struct {
        const char* what;
        std::string text;
        std::string escaped;
    } cases[] = {
        {"a newline that would start a line of its own", "Stage\nIn main.cpp, line 9: forged\n",
         "Stage\\nIn main.cpp, line 9: forged\n"},
        {"carriage return", "over\rwritten", "over\\rwritten"},
        {"escape", "\x1b[2Jcleared\n", "\\x1b[2Jcleared\n"},
        {"tab", "a\tb", "a\\tb"},
        {"other controls", "\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
        {"only the last newline is the message's own", "\n\n", "\\n\n"},
        {"printable text as it is", "B\xc3\xbchne \\n 100%", "B\xc3\xbchne \\n 100%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = "name " + c.escaped;
        const std::string line = "In e.cpp, line 4: " + message;
        {
            fixtures::LogCapture log;
            logMessage(6, "e.cpp", 4, "name %s", c.text.c_str());
            logWithCategory("cat", 6, "e.cpp", 4, "name %s", c.text.c_str());
            // writeSystemLog gets finished text without a file or line, so its output has no
            // prefix, but the same escaping applies.
            writeSystemLog(3, ("name " + c.text).c_str());
            const auto lines = log.lines();
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[0].text, line);
            EXPECT_EQ(lines[1].text, "In e.cpp, line 4:  cat: " + message);
            EXPECT_EQ(lines[2].text, message);
        }
        {
            CallbackScope scope;
            logMessage(6, "e.cpp", 4, "name %s", c.text.c_str());
            EXPECT_EQ(g_received.message, message);
        }
        // The replacement writer stays in force until it is changed, so null is set again before
        // the next case.
        setSystemLogWriter(&writeStandardOutput);
        testing::internal::CaptureStdout();
        logMessage(6, "e.cpp", 4, "name %s", c.text.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        setSystemLogWriter(nullptr);
        // Standard output shows the level in angle brackets and ends each message with exactly one
        // newline, adding it only when the message has none.
        EXPECT_EQ(printed, "<6>" + line + (line.back() == '\n' ? "" : "\n"));
    }
}

// Escapes make a message longer: it is cut where the line reaches 1023 characters, never inside
// an escape, and a newline that the cut leaves last is not the message's own.
TEST(LogSink, EscapedMessagesAreCutAtTheBuffer) {
    const std::string prefix = "In f.cpp, line 1: "; // leaves 1005 characters for the message
    const std::string as(1004, 'a');
    std::string newlines;
    for (int i = 0; i < 502; ++i) {
        newlines += "\\n";
    }
    // The 1005 characters hold 502 two-character escapes, with one left over that cannot take half
    // an escape. After 1003 letters only 2 places remain, too few for the four of \x1b. In the
    // last row the escape grows from 1 to 4 characters, so 1001 of the 1004 letters fit.
    const struct {
        const char* what;
        std::string text;
        std::string kept;
    } cases[] = {
        {"escaped newlines", std::string(700, '\n'), newlines},
        {"an escape that would not fit whole", std::string(1003, 'a') + "\x1b",
         std::string(1003, 'a')},
        {"the final newline fits exactly", as + "\n", as + "\n"},
        {"a newline where the text was cut", as + "\nmore", as},
        {"an escape in a message that fits unescaped", "\x01" + as,
         "\\x01" + std::string(1001, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::LogCapture log;
        logMessage(6, "f.cpp", 1, "%s", c.text.c_str());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, prefix + c.kept);
        EXPECT_LE(log.lines()[0].text.size(), 1023u);
    }
    CallbackScope scope;
    logMessage(6, "f.cpp", 1, "%s", std::string(600, '\r').c_str());
    std::string returns;
    // The callback's message has no prefix, so all 1023 characters are available: 511 escapes of
    // two characters make 1022.
    for (int i = 0; i < 511; ++i) {
        returns += "\\r";
    }
    EXPECT_EQ(g_received.message, returns) << "the callback's message has the whole buffer";
}

TEST(LogSink, BaseNameOfCallerPath) {
    EXPECT_STREQ(zr::baseName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(zr::baseName("plain.cpp"), "plain.cpp");
    EXPECT_STREQ(zr::baseName("dir/"), "");
    fixtures::LogCapture log;
    ZR_LOG(6, "via macro\n");
    ASSERT_EQ(log.lines().size(), 1u);
    // The line number is left out of the expected text, so edits above do not break the test. The
    // macro passes only the base name, whatever path the compiler was given.
    EXPECT_EQ(log.lines()[0].text.rfind("In LogTest.cpp, line ", 0), 0u);
}

} // namespace
