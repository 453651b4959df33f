#include "support/Session.h"
#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using zrcurl::session;

// A local file read through libcurl's file:// handler: a real transfer with progress reports,
// no network.
struct LocalFile {
    fixtures::TempHome home;
    std::string path = home.file("payload.bin");
    std::string url = "file://" + path;
    LocalFile() { fixtures::writeFile(path, std::string(256 * 1024, 'x')); }
};

// Runs one transfer with progress reports through the given transfer-information function.
template <typename F>
CURLcode fetchWithProgress(session& s, const std::string& url, F function, std::string& body) {
    return s.setopt(CURLOPT_URL, url.c_str())
        .setopt(CURLOPT_NOPROGRESS, 0L)
        .setopt(CURLOPT_XFERINFOFUNCTION, function)
        .setopt(CURLOPT_XFERINFODATA, &s)
        .setopt(CURLOPT_WRITEFUNCTION, &session::write_to_string)
        .setopt(CURLOPT_WRITEDATA, &body)
        .perform();
}

TEST(Session, ProgressCallbackDecidesAbort) {
    LocalFile file;
    struct Case {
        const char* what;
        bool setCallback;
        int result;
        CURLcode expected;
    } cases[] = {
        {"no callback", false, 0, CURLE_OK},
        {"callback goes on", true, 0, CURLE_OK},
        {"callback aborts", true, 1, CURLcode(42)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        int calls = 0;
        const session* seen = nullptr;
        session s;
        if (c.setCallback) {
            s.set_progress([&](const session* self, long, long, long, long) {
                ++calls;
                seen = self;
                return c.result;
            });
        }
        const CURLcode code = fetchWithProgress(s, file.url, &session::xferinfo, body);
        EXPECT_EQ(code, c.expected);
        if (c.setCallback) {
            EXPECT_GT(calls, 0);
            EXPECT_EQ(seen, &s);
        }
        if (c.expected == CURLE_OK) {
            EXPECT_EQ(body.size(), 256u * 1024u);
        }
    }
}

TEST(Session, XferinfoWithoutSessionGoesOn) {
    EXPECT_EQ(session::xferinfo(nullptr, 10, 5, 0, 0), 0);
}

TEST(Session, WriteToString) {
    struct Case {
        size_t size;
        size_t count;
        size_t expected;
    } cases[] = {{1, 0, 0}, {0, 7, 0}, {1, 5, 5}, {2, 3, 6}};
    char data[] = "abcdefgh";
    for (const Case& c : cases) {
        std::string target = "<";
        EXPECT_EQ(session::write_to_string(data, c.size, c.count, &target), c.expected);
        EXPECT_EQ(target, "<" + std::string(data, c.expected));
    }
}

TEST(Session, WriteToFileCountsItems) {
    fixtures::TempHome home;
    const std::string path = home.file("out.bin");
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    char data[] = "0123456789";
    EXPECT_EQ(session::write_to_file(data, 1, 10, file), 10u);
    EXPECT_EQ(session::write_to_file(data, 1, 0, file), 0u);
    fclose(file);
    EXPECT_EQ(fixtures::readFile(path), "0123456789");
}

TEST(Session, UnfilledResponseRecord) {
    const zrcurl::response record{};
    EXPECT_TRUE(record.name.empty());
    EXPECT_TRUE(record.headers.empty());
    EXPECT_TRUE(record.body.empty());
    EXPECT_TRUE(record.error.empty());
    EXPECT_EQ(record.http_code, 0);
    EXPECT_EQ(record.total_time, 0.0);
}

// A value of the wrong kind for its option must never reach libcurl's variadic call: libcurl
// would read a pointer from an integer, or call a write function as a progress function.
TEST(Session, MismatchedValuesAreLeftUnset) {
    LocalFile file;
    {
        session s;
        EXPECT_EQ(s.setopt(CURLOPT_URL, 5).perform(), CURLE_URL_MALFORMAT);
    }
    {
        std::string body;
        session s;
        EXPECT_EQ(fetchWithProgress(s, file.url, &session::write_to_string, body), CURLE_OK);
        EXPECT_EQ(body.size(), 256u * 1024u);
    }
}

TEST(Session, SetoptChainsAndGetinfoReads) {
    LocalFile file;
    std::string body;
    session s("named");
    EXPECT_EQ(&s.setopt(CURLOPT_NOBODY, 1, false), &s);
    ASSERT_EQ(s.setopt(CURLOPT_URL, file.url.c_str())
                  .setopt(CURLOPT_WRITEFUNCTION, &session::write_to_string)
                  .setopt(CURLOPT_WRITEDATA, &body)
                  .perform(),
              CURLE_OK);
    EXPECT_EQ(body.size(), 256u * 1024u) << "NOBODY applied although apply was false";
    char* effective = nullptr;
    double total = -1;
    EXPECT_EQ(&s.getinfo(CURLINFO_EFFECTIVE_URL, &effective).getinfo(CURLINFO_TOTAL_TIME, &total),
              &s);
    ASSERT_NE(effective, nullptr);
    EXPECT_EQ(std::string(effective), file.url);
    EXPECT_GE(total, 0.0);
    EXPECT_EQ(s.name(), "named");
    EXPECT_TRUE(session().name().empty());
}

} // namespace
