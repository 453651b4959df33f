/*
 * Drives the libcurl wrapper through real transfers and checks what comes back. Callback and
 * option-type tests read a local file through fetchWithProgress; HTTP tests go through fetch to a
 * server on this machine, which records the requests it gets, so both ends of an option can be
 * compared. The bodies, counters and lists handed to a session are plain locals that libcurl
 * reaches through pointers, so they have to outlive the transfer. The last test covers the fake
 * device these requests can be sent to.
 */
#include "support/Session.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using zrcurl::session;

// A local file read through libcurl's file:// handler: a real transfer with progress reports,
// no network.
struct LocalFile {
    // The members build on each other in this order: home gives path, path gives url, and the
    // constructor body then writes the file. Moving one above its source would read an object not
    // yet initialised.
    fixtures::TempHome home;
    std::string path = home.file("payload.bin");
    std::string url = "file://" + path;
    LocalFile() { fixtures::writeFile(path, std::string(256 * 1024, 'x')); }
};

// Runs one transfer with progress reports through the given transfer-information function.
template <typename F>
CURLcode fetchWithProgress(session& s, const std::string& url, F function, std::string& body) {
    // libcurl reports no progress by default, so NOPROGRESS has to be 0 for the function to be
    // called. The function's type is a template parameter so that a test can also pass one of the
    // wrong kind. body is filled during perform.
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
        // CURLcode 42 is CURLE_ABORTED_BY_CALLBACK, which libcurl returns when the progress
        // function gives anything but 0.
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
        // Without a callback xferinfo is still registered and called, so the first case shows that
        // it lets the transfer go on by itself.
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
        // An aborted transfer may have delivered some of the body already, so its size is checked
        // only for complete ones.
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
        // Serves twice: as the return value and as the number of characters appended. It is size
        // times count, so 2 and 3 give 6 and the target becomes "<abcdef". libcurl takes any other
        // return value as a write error, so an empty piece must give 0. The "<" at the front shows
        // that text is added, not replaced.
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
    // Closing flushes the stream's buffer; read before this, the file could still look empty.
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
        // The number is dropped, so the session has no address at all and libcurl refuses to
        // start.
        EXPECT_EQ(s.setopt(CURLOPT_URL, 5).perform(), CURLE_URL_MALFORMAT);
    }
    {
        std::string body;
        session s;
        // The write function is not accepted as a progress function, yet the later options in the
        // chain still apply: the body arrives in full.
        EXPECT_EQ(fetchWithProgress(s, file.url, &session::write_to_string, body), CURLE_OK);
        EXPECT_EQ(body.size(), 256u * 1024u);
    }
}

TEST(Session, SetoptChainsAndGetinfoReads) {
    LocalFile file;
    std::string body;
    session s("named");
    // With false as the third argument the option is skipped, but the same session must come back
    // so that the chain can continue.
    EXPECT_EQ(&s.setopt(CURLOPT_NOBODY, 1, false), &s);
    ASSERT_EQ(s.setopt(CURLOPT_URL, file.url.c_str())
                  .setopt(CURLOPT_WRITEFUNCTION, &session::write_to_string)
                  .setopt(CURLOPT_WRITEDATA, &body)
                  .perform(),
              CURLE_OK);
    EXPECT_EQ(body.size(), 256u * 1024u) << "NOBODY applied although apply was false";
    char* effective = nullptr;
    // A transfer time cannot be negative, so -1 shows if getinfo never filled the value.
    double total = -1;
    EXPECT_EQ(&s.getinfo(CURLINFO_EFFECTIVE_URL, &effective).getinfo(CURLINFO_TOTAL_TIME, &total),
              &s);
    // Stops here on null, since building a string from a null pointer is undefined.
    ASSERT_NE(effective, nullptr);
    EXPECT_EQ(std::string(effective), file.url);
    EXPECT_GE(total, 0.0);
    EXPECT_EQ(s.name(), "named");
    EXPECT_TRUE(session().name().empty());
}

// What one transfer against a fake server gave.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;
    std::string effectiveUrl;
};

Fetched fetch(const std::string& url, const std::function<void(session&)>& options = {}) {
    Fetched out;
    session s;
    // No header function is set. When only HEADERDATA is given, libcurl passes header lines to the
    // write function, so write_to_string fills headers as well as body, each through its own
    // pointer.
    s.setopt(CURLOPT_URL, url.c_str())
        .setopt(CURLOPT_WRITEFUNCTION, &session::write_to_string)
        .setopt(CURLOPT_WRITEDATA, &out.body)
        .setopt(CURLOPT_HEADERDATA, &out.headers);
    // Runs after the defaults, so a caller can override them. A null entry in a case table turns
    // into an empty function and is skipped.
    if (options) {
        options(s);
    }
    out.code = s.perform();
    char* effective = nullptr;
    s.getinfo(CURLINFO_RESPONSE_CODE, &out.status).getinfo(CURLINFO_EFFECTIVE_URL, &effective);
    // The text belongs to the session's handle, so it is copied before the session ends with this
    // function.
    out.effectiveUrl = effective ? effective : "";
    return out;
}

// Integer options go through the variadic call as long: an int there leaves the upper half of
// the register undefined, which shows as a huge body size or a wrong flag.
TEST(Session, OptionValuesReachLibcurl) {
    fixtures::PublishServer server;
    server.setBody("/target", "target-body");
    server.setRedirect("/moved", server.url("/target"));
    server.setBody("/missing", "nope", 404);
    server.setBody("/echo", "echoed");
    const char* headerLines[] = {"X-Probe: 1"};
    // libcurl keeps the pointer to a header list and does not copy it, so the list is freed only
    // after the last transfer.
    curl_slist* headerList = curl_slist_append(nullptr, headerLines[0]);

    struct Case {
        const char* what;
        const char* path;
        std::function<void(session&)> options;
        CURLcode code;
        long status;
        const char* body;
        // Looks at the last request the server recorded; null where the result of the transfer
        // says enough.
        std::function<void(const fixtures::RecordedRequest&)> check;
    } cases[] = {
        {"NOBODY int", "/target", [](session& s) { s.setopt(CURLOPT_NOBODY, 1); }, CURLE_OK, 200,
         "", [](const auto& r) { EXPECT_EQ(r.method, "HEAD"); }},
        {"NOBODY not applied", "/target", [](session& s) { s.setopt(CURLOPT_NOBODY, 1, false); },
         CURLE_OK, 200, "target-body", [](const auto& r) { EXPECT_EQ(r.method, "GET"); }},
        {"no FOLLOWLOCATION", "/moved", nullptr, CURLE_OK, 302, "", nullptr},
        {"FOLLOWLOCATION int", "/moved", [](session& s) { s.setopt(CURLOPT_FOLLOWLOCATION, 1); },
         CURLE_OK, 200, "target-body", [](const auto& r) { EXPECT_EQ(r.path, "/target"); }},
        {"MAXREDIRS 0", "/moved",
         [](session& s) { s.setopt(CURLOPT_FOLLOWLOCATION, 1).setopt(CURLOPT_MAXREDIRS, 0L); },
         CURLE_TOO_MANY_REDIRECTS, 302, "", nullptr},
        {"no FAILONERROR", "/missing", nullptr, CURLE_OK, 404, "nope", nullptr},
        {"FAILONERROR", "/missing", [](session& s) { s.setopt(CURLOPT_FAILONERROR, 1L); },
         CURLE_HTTP_RETURNED_ERROR, 404, "", nullptr},
        {"POSTFIELDSIZE int -1 means strlen", "/echo",
         [](session& s) { s.setopt(CURLOPT_POSTFIELDS, "abc").setopt(CURLOPT_POSTFIELDSIZE, -1); },
         CURLE_OK, 200, "echoed",
         [](const auto& r) {
             // POSTFIELDS alone makes the request a POST, and -1 has libcurl measure the text: 3
             // bytes. Passed on as an unsigned 32-bit value it would claim 4294967295 bytes.
             EXPECT_EQ(r.method, "POST");
             EXPECT_EQ(r.body, "abc");
         }},
        {"POSTFIELDSIZE long", "/echo",
         [](session& s) {
             // An explicit size wins over the text's own length, so only the first 2 of 6 bytes
             // are sent.
             s.setopt(CURLOPT_POSTFIELDS, "abcdef").setopt(CURLOPT_POSTFIELDSIZE, 2L);
         },
         CURLE_OK, 200, "echoed", [](const auto& r) { EXPECT_EQ(r.body, "ab"); }},
        {"CUSTOMREQUEST without body", "/echo",
         [](session& s) { s.setopt(CURLOPT_CUSTOMREQUEST, "POST"); }, CURLE_OK, 200, "echoed",
         [](const auto& r) {
             // CUSTOMREQUEST changes only the word in the request line; with no POSTFIELDS there
             // is nothing to send as a body.
             EXPECT_EQ(r.method, "POST");
             EXPECT_TRUE(r.body.empty());
         }},
        {"texts and header list", "/target",
         [&](session& s) {
             s.setopt(CURLOPT_USERPWD, "user:secret")
                 .setopt(CURLOPT_USERAGENT, curl_version())
                 .setopt(CURLOPT_HTTPHEADER, headerList);
         },
         CURLE_OK, 200, "target-body",
         [](const auto& r) {
             EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
             EXPECT_EQ(r.header("User-Agent"), curl_version());
             EXPECT_EQ(r.header("X-Probe"), "1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the requests of earlier cases, so the checks below see only this one's.
        server.requests().clear();
        const Fetched got = fetch(server.url(c.path), c.options);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        // A followed redirect leaves the headers of both answers here, 302 and then 200, so the
        // expected status line is searched for anywhere in the text.
        EXPECT_NE(got.headers.find("HTTP/1.1 " + std::to_string(c.status)), std::string::npos);
        const auto requests = server.requests().all();
        ASSERT_FALSE(requests.empty());
        if (c.check) {
            // With FOLLOWLOCATION there are two requests, /moved and then /target, and the last
            // one is the one to check. The assertion above keeps back() from being called on an
            // empty list.
            c.check(requests.back());
        }
    }
    curl_slist_free_all(headerList);
}

TEST(Session, TimeoutCutsAStalledTransfer) {
    fixtures::PublishServer server;
    fixtures::PublishServer::Route route;
    route.body = std::string(4096, 'z');
    // The server goes quiet after 100 of the 4096 bytes, so exactly those 100 must have reached
    // the body when the time runs out.
    route.stallAfter = 100;
    server.setRoute("/slow", route);
    // Long enough for the part before the stall to arrive on a loaded machine.
    const std::chrono::milliseconds timeout = fixtures::leeway(std::chrono::milliseconds(700));
    const auto start = std::chrono::steady_clock::now();
    const Fetched got = fetch(server.url("/slow"), [&](session& s) {
        s.setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    });
    EXPECT_EQ(got.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(got.body, std::string(100, 'z'));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              timeout + fixtures::leeway(std::chrono::seconds(1)));
}

// Figures arrive as curl_off_t and reach the callback as long; a file-backed body streams with
// and without a length.
TEST(Session, ProgressFiguresAndFileDownload) {
    fixtures::TempHome home;
    const size_t size = 8u << 20;
    const std::string source = home.file("package.bin");
    fixtures::writeFile(source, std::string(size, 'p'));
    fixtures::PublishServer server;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        fixtures::PublishServer::Route route;
        route.file = source;
        route.chunked = chunked;
        server.setRoute("/package.bin", route);
        const std::string target = home.file("download.bin");
        FILE* file = fopen(target.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Starts at -1 because 0 is a valid figure: it is the expected total of the chunked round.
        long total = -1, now = -1;
        session s;
        // Each report overwrites the one before, so the checks see the last one, where the amount
        // received must equal the whole 8388608 bytes.
        s.set_progress([&](const session*, long dltotal, long dlnow, long, long) {
            total = dltotal;
            now = dlnow;
            return 0;
        });
        const CURLcode code = s.setopt(CURLOPT_URL, server.url("/package.bin").c_str())
                                  .setopt(CURLOPT_NOPROGRESS, 0L)
                                  .setopt(CURLOPT_XFERINFOFUNCTION, &session::xferinfo)
                                  .setopt(CURLOPT_XFERINFODATA, &s)
                                  .setopt(CURLOPT_WRITEFUNCTION, &session::write_to_file)
                                  .setopt(CURLOPT_WRITEDATA, file)
                                  .perform();
        fclose(file);
        EXPECT_EQ(code, CURLE_OK);
        EXPECT_EQ(now, static_cast<long>(size));
        // A chunked answer announces no length, and libcurl reports an unknown total as 0.
        EXPECT_EQ(total, chunked ? 0L : static_cast<long>(size));
        EXPECT_EQ(fixtures::readFile(target), std::string(size, 'p'));
    }
}

TEST(Session, HttpsOnlyWithTheTrustedAuthority) {
    fixtures::PublishServer server(fixtures::PublishServer::Scheme::Https);
    server.setBody("/varaPublishConf.json", R"({"products":[]})");
    const std::string url = server.url("/varaPublishConf.json");
    // rfind from position 0 matches only at the start, so this tests a prefix. The address uses
    // the number, and the loop adds localhost, so the certificate has to hold for both names.
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);
    for (const std::string& address :
         {url, "https://localhost:" + std::to_string(server.port()) + "/varaPublishConf.json"}) {
        SCOPED_TRACE(address);
        const Fetched trusted =
            fetch(address, [&](session& s) { s.setopt(CURLOPT_CAINFO, server.caFile().c_str()); });
        EXPECT_EQ(trusted.code, CURLE_OK);
        EXPECT_EQ(trusted.body, R"({"products":[]})");
    }
    // libcurl writes into this buffer during the transfer, so it is declared outside fetch, whose
    // session is gone by the time it is read.
    char errors[CURL_ERROR_SIZE] = {};
    const Fetched untrusted =
        fetch(url, [&](session& s) { s.setopt(CURLOPT_ERRORBUFFER, errors); });
    // Without the server's own authority file the TLS handshake fails before a request is sent, so
    // there is no body.
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(untrusted.body.empty());
    EXPECT_STRNE(curl_easy_strerror(untrusted.code), "");
    EXPECT_NE(std::string(errors).find("certificate"), std::string::npos) << errors;
}

// Two fake devices in one process must never share a port: a request would then reach
// whichever device the kernel picks.
TEST(FakeDevice, EachDeviceHasItsOwnAddress) {
    // Both devices stay alive together, as a port given up by one could rightly be taken by the
    // next.
    fixtures::FakeDevice first;
    fixtures::FakeDevice second;
    EXPECT_NE(first.address(), second.address());
    first.setStatusValue("$.identity.serial", R"("first")");
    second.setStatusValue("$.identity.serial", R"("second")");
    for (auto* device : {&first, &second}) {
        const Fetched got = fetch(device->address() + "/API/get_device_status:$.identity.serial");
        EXPECT_EQ(got.status, 200);
        EXPECT_NE(got.body.find(device == &first ? "first" : "second"), std::string::npos);
        // Exactly one request each: with a shared port one device could get both and the other
        // none.
        EXPECT_EQ(device->requests().all().size(), 1u);
    }
}

} // namespace
