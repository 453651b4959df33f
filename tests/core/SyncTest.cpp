/*
 * Runs sync passes of the engine against a fixture server and checks what they leave behind. A
 * test scripts the server's answer for the publish path, adds products, starts a pass, then reads
 * the recorder, the captured log, the product's cloud record and status, and the server's hit
 * count. Effects of doSync() are checked as soon as it returns, while sync() just asks for a pass,
 * so tests wait for its finish notification. A fetched document is held by the engine between
 * passes; another request needs setForceRefetch() or a new engine. Tests that block a server,
 * device or listener release it before the engine is destroyed, because destruction waits for
 * running work.
 */
#include "SyncFixture.h"

#include "DeviceProtocol.h"
#include "core/Core.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/ReadCount.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "support/Json.h"
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zr::portal {
namespace {

using fixtures::EngineRecorder;
using fixtures::entry;
using fixtures::kContactError;
using fixtures::kInvalidReply;
using fixtures::lastSyncError;
using fixtures::makeEngine;
using fixtures::publishConf;
using fixtures::PublishServer;
using fixtures::readFile;
using fixtures::syncsStarted;
using fixtures::waitSyncsFinished;
using fixtures::waitUntil;
using fixtures::writeFile;
using namespace std::chrono_literals;

// Used to build the engine's publish location and also to script and count the server's requests,
// so both sides must keep to this one path.
constexpr const char* kConfPath = "/conf/varaPublishConf.json";
// Several bodies and log checks below spell this id out as VANTO-III-FIRMWARE, and they match only
// while the constant has that text.
const char* const kDevice = id::VANTO_III_FIRMWARE;

// Measures on the steady clock, so a change of the wall clock during a test cannot stretch or
// shrink a bound. The cast drops fractions: 299.9 ms counts as 299.
long millisecondsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// GoogleTest builds a new object for each test, so home folder, log, server and engine start
// fresh. Within a test the recorder and the log go on collecting: a test that puts in a second
// engine with the same recorder adds to the earlier counts, and has to clear them or look at the
// last entry.
class SyncTest : public ::testing::Test {
protected:
    // Asked from SetUp() and not from a constructor, where a virtual call would not yet reach the
    // override of a derived fixture.
    virtual PublishServer::Scheme scheme() const { return PublishServer::Scheme::Http; }

    // The server has to exist before the engine, whose publish location is made from the server's
    // URL.
    void SetUp() override {
        server = std::make_unique<PublishServer>(scheme());
        core = makeEngine(server->url(kConfPath), recorder);
    }
    void TearDown() override {
        // A pass still waiting on the server ends once it answers; the engine waits for it.
        server->release();
        // Destroyed here while server, recorder and log are still whole, since a pass that is
        // still ending may use them.
        core.reset();
        // The environment belongs to the whole process, so a bundle set by one test would reach
        // the tests after it. Unsetting a variable that was not set does no harm.
        unsetenv("REDAZERA_CA_BUNDLE");
    }

    ProductPtr addDevice(const char* type, const char* name,
                         const Version& installed = Version(1, 0, 0, 0)) {
        core->addProduct(type, name, "", installed);
        return core->findProduct(name);
    }
    // With true, publishConfLocation() gives the local copy in the engine's data folder; with
    // false it gives the address to fetch from.
    std::string cachePath() { return core->publishConfLocation(true); }

    fixtures::TempHome home;
    fixtures::LogCapture log;
    std::unique_ptr<PublishServer> server;
    EngineRecorder recorder;
    std::unique_ptr<Core> core; // last: goes first, while the rest still stands
};

TEST_F(SyncTest, ServerDownWithoutCacheFailsAndTheNextRequestAsksAgain) {
    struct Case {
        const char* what;
        std::string url;
        const char* logged;
    } cases[] = {
        {"error status", server->url(kConfPath), "Failed(503)"},
        {"unreachable", "http://127.0.0.1:9/varaPublishConf.json", "Failed(0)"},
    };
    // The body is a valid configuration, so it is the 503 status alone that makes this reply count
    // as no contact.
    server->setBody(kConfPath, publishConf({}), 503);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A recorder for each case keeps the counts below at one and two; the fixture's recorder
        // would add up both cases.
        EngineRecorder fresh;
        core = makeEngine(c.url, fresh);
        log.clear();
        EXPECT_FALSE(core->doSync());
        EXPECT_EQ(syncsStarted(fresh), 1u);
        EXPECT_EQ(fresh.syncErrors(), std::vector<std::string>{kContactError});
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_TRUE(log.contains("Sync failed: No publish file found"));
        EXPECT_FALSE(core->isUsingLocalFile());
        EXPECT_EQ(core->lastSyncTime(), 0);

        // A failed pass leaves no document to hold, so this request starts a second fetch without
        // setForceRefetch(). The wait is for two finishes because the doSync() above already
        // reported one.
        core->sync();
        EXPECT_TRUE(waitSyncsFinished(fresh, 2));
        EXPECT_EQ(syncsStarted(fresh), 2u);
        EXPECT_EQ(lastSyncError(fresh), kContactError);
        // The engine reports to the recorder of this iteration, so it has to end before that
        // recorder does.
        core.reset();
    }
    // Two requests from the error status case, one by doSync() and one by sync(). The unreachable
    // case goes to another port and adds none.
    EXPECT_EQ(server->hits(kConfPath), 2u);
}

TEST_F(SyncTest, ServerDownWithValidCacheWorksFromTheCache) {
    // Put in place before the first pass, which turns to it after the server's 503.
    writeFile(cachePath(), publishConf({entry(kDevice, "2.0.0 b0")}));
    server->setBody(kConfPath, "", 503);
    ProductPtr device = addDevice(kDevice, "studio");

    // True means that the products were evaluated from some document, not that the server
    // answered: the contact error is still reported to the listeners. A pass returns false when
    // neither server nor cache gives a document.
    EXPECT_TRUE(core->doSync());
    EXPECT_TRUE(core->isUsingLocalFile());
    EXPECT_EQ(recorder.syncErrors(), std::vector<std::string>{kContactError});
    EXPECT_TRUE(log.contains("Sync: Using local file " + cachePath()));
    ASSERT_TRUE(device->cloud());
    EXPECT_EQ(device->cloud()->version.toString(), "2.0.0 b0");
    EXPECT_EQ(device->status(), Product::ReadyToDownload);
    EXPECT_NE(core->lastSyncTime(), 0);

    // The document read from the cache is held: no new request, and still no success.
    log.clear();
    EXPECT_TRUE(core->doSync());
    EXPECT_EQ(server->hits(kConfPath), 1u);
    EXPECT_EQ(syncsStarted(recorder), 1u);
    EXPECT_EQ(lastSyncError(recorder), kContactError);
    EXPECT_TRUE(log.contains("Sync: Using cache..."));
}

// A cache that cannot be read as a file, or holds more than any reply the engine takes, is no
// cache: the pass fails as without one, where a folder or a huge file ended the program and a FIFO
// held the pass until someone wrote to it.
TEST_F(SyncTest, ServerDownWithACacheThatIsNoFileFailsAsWithoutOne) {
    namespace fs = boost::filesystem;
    server->setBody(kConfPath, "", 503);
    ProductPtr device = addDevice(kDevice, "studio");
    const struct {
        const char* what;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"folder", [](const std::string& path) { fs::create_directories(path + "/inside"); }},
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"a terabyte, sparse",
         [](const std::string& path) {
             // The file begins with a valid configuration and grows to 2^40 bytes without using
             // that much disk. Its size is therefore the reason for refusing it, and a reader that
             // took just the beginning would wrongly find the 2.0.0 entry.
             writeFile(path, publishConf({entry(kDevice, "2.0.0 b0")}));
             ASSERT_EQ(truncate(path.c_str(), off_t{1} << 40), 0) << strerror(errno);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = cachePath();
        // Clears what the previous case left, also a folder with content, because mkfifo() fails
        // on a path that exists.
        fs::remove_all(path);
        c.make(path);
        // A reader held in its open is let go by a writer that comes and goes.
        fixtures::Watchdog watchdog(fixtures::kWaitLimit, [path] {
            // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, so
            // the watchdog itself cannot hang. When a reader is stuck in its open, this open
            // succeeds and the close gives that reader an end of file.
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
        });
        log.clear();
        core->setForceRefetch();
        EXPECT_FALSE(core->doSync());
        // A pass that had to be freed by the watchdog would end with the same results as a good
        // one, so this check is what tells the two apart.
        EXPECT_FALSE(watchdog.fired());
        EXPECT_EQ(lastSyncError(recorder), kContactError);
        EXPECT_TRUE(log.contains("Sync failed: No publish file found"));
        EXPECT_FALSE(core->isUsingLocalFile());
        EXPECT_FALSE(device->cloud());
    }
}

// A publish_file of a scheme other than http and https is not fetched at all: nothing is read
// from it (a FIFO would hold the pass, and quitting, past every bound), and the pass goes on as
// with the server down.
TEST_F(SyncTest, APublishFileOfAnotherSchemeIsNotRead) {
    const std::string file = home.file("conf.json");
    // Valid JSON followed by 16,777,216 spaces. The entry would show up in the product if the file
    // were used, and the padding makes even an unused read visible in the byte count below.
    writeFile(file, publishConf({entry(kDevice, "2.0.0 b0")}) + std::string(16 << 20, ' '));
    const std::string fifo = home.file("conf.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const struct {
        const char* what;
        std::string url;
    } cases[] = {
        {"a file", "file://" + file},
        {"a FIFO", "file://" + fifo},
        {"an endless device", "file:///dev/zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core.reset();
        core = makeEngine(c.url, recorder);
        ProductPtr device = addDevice(kDevice, "studio");
        // A reader held in its open is let go by a writer that comes and goes.
        fixtures::Watchdog watchdog(fixtures::kWaitLimit, [fifo] {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
        });
        log.clear();
        // The count covers the whole process, so a read made on another thread is seen too. The
        // limit of 1,048,576 bytes leaves room for small unrelated reads, yet lies far below the
        // sixteen megabytes of the file.
        const uint64_t readBefore = fixtures::bytesReadByThisProcess();
        EXPECT_FALSE(core->doSync());
        EXPECT_LT(fixtures::bytesReadByThisProcess() - readBefore, 1u << 20);
        EXPECT_FALSE(watchdog.fired());
        EXPECT_EQ(lastSyncError(recorder), kContactError);
        EXPECT_TRUE(log.contains("Sync failed: No publish file found"));
        EXPECT_FALSE(device->cloud());
    }
}

TEST_F(SyncTest, ValidReplyIsCachedCompactAndHeldUntilARefetch) {
    // Odd spacing and a member unknown to the products list show what the cache keeps: the
    // expected copy below has lost the spaces and line breaks but still holds "other" with its
    // 1.5.
    server->setBody(kConfPath, "{ \"products\" : [ " + entry(kDevice, "2.0.0 b3") +
                                   " ],\n  \"other\" : 1.5 }\n");
    ProductPtr device = addDevice(kDevice, "studio");

    EXPECT_TRUE(core->doSync());
    // An empty error text in the finish notification stands for success; a failed contact or an
    // invalid reply puts its message there.
    EXPECT_EQ(recorder.syncErrors(), std::vector<std::string>{""});
    EXPECT_FALSE(core->isUsingLocalFile());
    EXPECT_EQ(readFile(cachePath()),
              R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b3","IF":"pkg.bin",)"
              R"("LK":"http://127.0.0.1:9/pkg.bin"}],"other":1.5})");
    EXPECT_TRUE(log.contains("Product(VANTO-III-FIRMWARE studio 1.0.0 b0), Cloud(2.0.0 b3)"));
    EXPECT_EQ(device->status(), Product::ReadyToDownload);

    // Served from the document in memory: no second request, and no start notification either, so
    // a start is told just for passes that go to the server.
    EXPECT_TRUE(core->doSync());
    EXPECT_EQ(server->hits(kConfPath), 1u);
    EXPECT_EQ(syncsStarted(recorder), 1u);
    EXPECT_EQ(lastSyncError(recorder), "");

    // Gives up the held document for the next pass, which is then the second to reach the server
    // and to announce a start.
    core->setForceRefetch();
    EXPECT_TRUE(core->doSync());
    EXPECT_EQ(server->hits(kConfPath), 2u);
    EXPECT_EQ(syncsStarted(recorder), 2u);
}

// Runs the base fixture with an https server. The engine's publish location comes from that
// server's URL, so the client side changes along with it.
class SyncOverTls : public SyncTest {
protected:
    PublishServer::Scheme scheme() const override { return PublishServer::Scheme::Https; }
};

TEST_F(SyncOverTls, FetchesOnlyFromAServerItsAuthorityVouchesFor) {
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0")}));
    ProductPtr device = addDevice(kDevice, "studio");

    // No authority is named yet, so the certificate cannot be verified. That counts as a failed
    // contact and not as an invalid reply, and the product gets no record.
    EXPECT_FALSE(core->doSync());
    EXPECT_EQ(lastSyncError(recorder), kContactError);
    EXPECT_FALSE(device->cloud());

    // Set on a running engine, so the bundle has to be looked up at the time of a fetch and not
    // once at construction. The failed pass held nothing, which is why the next doSync() asks the
    // server again. TearDown() removes the variable.
    setenv("REDAZERA_CA_BUNDLE", server->caFile().c_str(), 1);
    EXPECT_TRUE(core->doSync());
    EXPECT_EQ(lastSyncError(recorder), "");
    ASSERT_TRUE(device->cloud());
    EXPECT_EQ(device->cloud()->version.toString(), "2.0.0 b0");
}

TEST_F(SyncTest, InvalidRepliesLeaveTheCacheAsItWas) {
    const std::string good = publishConf({entry(kDevice, "2.0.0 b0")});
    writeFile(cachePath(), good);
    // The brackets are balanced, so the depth is the one thing wrong with that body. Together with
    // the root object and the products array it nests kMaxDepth + 10 levels.
    const unsigned deep = json::kMaxDepth + 8;
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"not JSON", "<html>Service moved</html>"},
        {"truncated", R"({"products":[)"},
        {"null root", "null"},
        {"array root", "[]"},
        {"string root", R"("products")"},
        {"empty object", "{}"},
        {"no products", R"({"product":[],"firmware_generations":[]})"},
        {"nested too deep",
         R"({"products":[)" + std::string(deep, '[') + std::string(deep, ']') + "]}"},
    };
    ProductPtr device = addDevice(kDevice, "studio");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->setBody(kConfPath, c.body);
        // After an invalid reply the engine works from the cached document and holds it, so
        // without this the second case would not be fetched at all.
        core->setForceRefetch();
        // The pass succeeds by falling back to the cache, while the notification carries the
        // invalid reply error. The unchanged file shows that a reply is checked before it may
        // replace the last good copy.
        EXPECT_TRUE(core->doSync());
        EXPECT_EQ(lastSyncError(recorder), kInvalidReply);
        EXPECT_TRUE(core->isUsingLocalFile());
        EXPECT_EQ(readFile(cachePath()), good);
        ASSERT_TRUE(device->cloud());
        EXPECT_EQ(device->cloud()->version.toString(), "2.0.0 b0");
    }
}

TEST_F(SyncTest, OddRepliesAreReadAsFarAsTheyGo) {
    // The case is about reading: copying forty megabytes through the fixture server under a
    // sanitizer on a loaded machine can take longer than the fetch's stall limit.
    EngineLimits limits = kEngineLimits;
    // These limits hold as long as the ScopedEngineLimits object below lives, that is to the end
    // of the test.
    limits.publishConf.stall = std::chrono::minutes(5);
    limits.publishConf.total = std::chrono::minutes(10);
    const ScopedEngineLimits patient(limits);
    // 10,485,760 digits, used four times in one body. As a build number they exceed an int and are
    // read as 2147483647, the largest one; as file name and notes they come through whole.
    const std::string huge(10 * 1024 * 1024, '7');
    // The expected values show how a wrong member is read: as if it were absent, without spoiling
    // the reply. A number for "LK" gives an empty link, and "GN" 99999999999 does not fit and
    // gives generation 1. Elements without a text "ID" are passed over. An entry with the right
    // "ID" but a numeric "IV" still gives a record, of version "None", which is no update.
    struct Case {
        const char* what;
        std::string body;
        bool hasCloud;
        std::string version; // the record's version text
        int generation;
        std::string file;
        std::string link;
        std::string notes;
        int state;
    } cases[] = {
        {"products not an array", R"({"products":{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0"}})", false,
         "", 0, "", "", "", Product::NoCloudInformation},
        {"elements and members of the wrong kinds",
         R"({"products":[1,"x",null,[],{"ID":5,"IV":"9.0.0"},{"IV":"9.0.0"},)"
         R"({"ID":"VANTO-III-FIRMWARE","IV":7,"IF":["a"],"LK":{},"GN":"3","MD5":1,)"
         R"("RN":false,"LA":null}]})",
         true, "None", 1, "", "", "", Product::UpToDate},
        {"huge numbers",
         R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b1","IF":"a.bin",)"
         R"("LK":123456789012345678901234567890,"GN":99999999999,"RN":1e300}]})",
         true, "2.0.0 b1", 1, "a.bin", "", "", Product::ReadyToDownload},
        {"ten-megabyte texts",
         R"({"products":[{"ID":")" + huge +
             R"(","IV":"3.0.0"},{"ID":"VANTO-III-FIRMWARE",)"
             R"("IV":"2.0.0 b)" +
             huge + R"(","IF":")" + huge + R"(","LK":"http://h/a.bin","RN":")" + huge + R"("}]})",
         true, "2.0.0 b2147483647", 1, huge, "http://h/a.bin", huge, Product::ReadyToDownload},
        {"an MD5 of \"OK\", which vouches for nothing",
         R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b1","IF":"a.bin",)"
         R"("LK":"http://h/a.bin","MD5":"OK"}]})",
         true, "2.0.0 b1", 1, "a.bin", "http://h/a.bin", "", Product::ReadyToDownload},
        {"package name that is no bare file name",
         R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b1","IF":"../../a.bin",)"
         R"("LK":"http://h/a.bin","GN":4}]})",
         true, "2.0.0 b1", 4, "../../a.bin", "http://h/a.bin", "", Product::ReadyToDownload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine holds no document and no product, so each body is fetched and meets a
        // product without a record.
        core = makeEngine(server->url(kConfPath), recorder);
        ProductPtr device = addDevice(kDevice, "studio");
        server->setBody(kConfPath, c.body);
        EXPECT_TRUE(core->doSync());
        EXPECT_EQ(lastSyncError(recorder), "");
        EXPECT_EQ(device->status(), c.state);
        Product::CloudPtr record = device->cloud();
        ASSERT_EQ(static_cast<bool>(record), c.hasCloud);
        if (!record) {
            continue;
        }
        EXPECT_EQ(record->version.toString(), c.version);
        EXPECT_EQ(record->version.getGeneration(), c.generation);
        // Compared inside EXPECT_TRUE, here and for the notes, because EXPECT_EQ would print both
        // ten-megabyte texts on a mismatch.
        EXPECT_TRUE(record->packageFile == c.file);
        EXPECT_EQ(record->link, c.link);
        EXPECT_TRUE(record->releaseNotes == c.notes);
        // Holds for the rows that send 1 or "OK" as well: a value that is no digest is stored as
        // none.
        EXPECT_EQ(record->md5, "");
        EXPECT_EQ(record->licenseAgreement, "");
        // The record keeps "../../a.bin" as published, but localPath() answers with an empty path
        // for it, so the name cannot lead out of the download folder.
        if (c.file.find('/') != std::string::npos) {
            EXPECT_EQ(core->localPath(device, true), "");
        }
    }
}

TEST_F(SyncTest, EntriesReachEveryMatchingProductAndCompanionForThisPlatform) {
    const char* const ruva = id::RUVADODUV_FIRMWARE;
    // An entry without "OS" applies, as does one with exactly "MacOs"; "Windows", "macos" in lower
    // case and the number 7 are passed over. The 9.0.0 entries come after 2.0.0, so one wrongly
    // accepted would show. For the second type two entries apply and the later one stays: 3.0.0 is
    // replaced by 3.1.0.
    server->setBody(kConfPath, publishConf({
                                   entry(kDevice, "2.0.0 b0"),
                                   entry(kDevice, "9.0.0 b0", R"(,"OS":"Windows")"),
                                   entry(kDevice, "9.0.0 b0", R"(,"OS":"macos")"),
                                   entry(kDevice, "9.0.0 b0", R"(,"OS":7)"),
                                   entry(ruva, "3.0.0 b0", R"(,"OS":"MacOs")"),
                                   entry(ruva, "3.1.0 b0", R"(,"OS":"MacOs")"),
                                   entry(id::RUVADODUV_FIRMWARE_DANTE, "4.0.0 b0"),
                               }));
    ProductPtr first = addDevice(kDevice, "first");
    ProductPtr second = addDevice(kDevice, "second");
    ProductPtr device = addDevice(ruva, "ruva");
    // The companion is a product with a type of its own, so it is matched by its own entry and not
    // by that of the device carrying it.
    device->setDante(id::RUVADODUV_FIRMWARE_DANTE, "dante_ruva", "", Version(1, 0, 0, 0));
    ProductPtr companion = device->dante();

    EXPECT_TRUE(core->doSync());
    struct Expect {
        ProductPtr product;
        const char* version;
    } expected[] = {
        {first, "2.0.0 b0"}, {second, "2.0.0 b0"}, {device, "3.1.0 b0"}, {companion, "4.0.0 b0"}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.product->name());
        ASSERT_TRUE(e.product->cloud());
        EXPECT_EQ(e.product->cloud()->version.toString(), e.version);
        EXPECT_EQ(e.product->status(), Product::ReadyToDownload);
    }
}

// A firmware generations element, with its "GN" as JSON text.
std::string generationStep(const std::string& generation, const char* version, const char* file,
                           bool md5 = true, const char* id = kDevice) {
    return std::string(R"({"ID":")") + id + R"(","GN":)" + generation + R"(,"IV":")" + version +
           R"(","IF":")" + file + R"(","LK":"http://h/)" + file + "\"" +
           (md5 ? std::string(R"(,"MD5":"md5-of-)") + file + "\"" : "") + "}";
}

// The note is compared as a whole, so a change of its wording in the engine has to be made here
// too. The released version comes first, then the version that has to be installed before it.
std::string intermediateNote(const std::string& released, const std::string& next) {
    return "Note: The released firmware version " + released +
           " will be downloaded and installed after the required intermediate versions. Next "
           "required version is: " +
           next + ".";
}

// When the released generation is above the installed one, the engine walks the generations in
// array order and takes the first element of the product's type whose generation is above the
// installed one. The record then takes file, link and digest from that element but keeps the
// released version, generation and notes. If the element is the released version itself, or none
// fits, the released package stays and the note is empty.
TEST_F(SyncTest, IntermediateFirmwareComesFirst) {
    const std::string released =
        entry(kDevice, "2.0.0 b100", R"(,"GN":3,"MD5":"released-md5","RN":"http://h/notes")");
    auto step = [](int generation, const char* version, const char* file, bool md5 = true) {
        return generationStep(std::to_string(generation), version, file, md5);
    };
    const std::string note = intermediateNote("2.0.0 b100", "1.5.0 b7");
    // Some rows turn on number reading. 4294967298 is 2^32 + 2: cut to 32 bits it would be 2 and
    // select wide.bin, but it reads as 0 and is passed over. A generation of -1 becomes the
    // largest unsigned value, which is above 1, so mid.bin is taken. With generation 3 installed
    // and 3 released the list is not consulted, so its step 4 has no effect.
    struct Case {
        const char* what;
        int installedGeneration;
        std::string generations;
        std::string file;
        std::string md5;
        std::string note;
    } cases[] = {
        {"first element above the installed generation", 1,
         "[" + std::string(R"({"ID":"ORVEN-FIRMWARE","GN":9,"IV":"1.0.0","IF":"x","LK":"x"},)") +
             R"("junk",{"GN":2},{"ID":7,"GN":2},)" + step(1, "1.1.0 b0", "old.bin") + "," +
             step(2, "1.5.0 b7", "mid.bin") + "," + step(3, "1.8.0 b0", "late.bin") + "]",
         "mid.bin", "md5-of-mid.bin", note},
        {"array order, not generation order", 1,
         "[" + step(3, "1.8.0 b0", "late.bin") + "," + step(2, "1.5.0 b7", "mid.bin") + "," +
             step(1, "1.1.0 b0", "old.bin") + "," + step(1, "1.1.1 b0", "older.bin") + "]",
         "late.bin", "md5-of-late.bin", intermediateNote("2.0.0 b100", "1.8.0 b0")},
        {"generations that are no integers read as 0", 1,
         "[" + generationStep(R"("5")", "1.1.0 b0", "text.bin") + "," +
             generationStep("2.5", "1.2.0 b0", "real.bin") + "," +
             generationStep("4294967298", "1.3.0 b0", "wide.bin") + "," +
             step(2, "1.5.0 b7", "mid.bin") + "]",
         "mid.bin", "md5-of-mid.bin", note},
        {"a negative generation is compared unsigned", 1,
         "[" + step(-1, "1.5.0 b7", "mid.bin") + "]", "mid.bin", "md5-of-mid.bin", note},
        {"intermediate without a digest", 1, "[" + step(2, "1.5.0 b7", "mid.bin", false) + "]",
         "mid.bin", "", note},
        {"first element is the released version", 1,
         "[" + step(2, "2.0.0 b100", "same.bin") + "," + step(3, "1.8.0 b0", "late.bin") + "]",
         "pkg.bin", "released-md5", ""},
        {"installed generation reached", 3, "[" + step(4, "1.5.0 b7", "mid.bin") + "]", "pkg.bin",
         "released-md5", ""},
        {"generations not an array", 1, R"({"ID":"VANTO-III-FIRMWARE"})", "pkg.bin", "released-md5",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs an engine without a held document and without the product that the
        // previous case added under the same name.
        core = makeEngine(server->url(kConfPath), recorder);
        Version installed(1, 0, 0, 0);
        installed.setGeneration(c.installedGeneration);
        ProductPtr device = addDevice(kDevice, "studio", installed);
        server->setBody(kConfPath, publishConf({released}, c.generations));
        EXPECT_TRUE(core->doSync());
        Product::CloudPtr record = device->cloud();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version.toString(), "2.0.0 b100");
        EXPECT_EQ(record->version.getGeneration(), 3);
        EXPECT_EQ(record->packageFile, c.file);
        EXPECT_EQ(record->link, "http://" + std::string(c.file == "pkg.bin" ? "127.0.0.1:9" : "h") +
                                    "/" + c.file);
        EXPECT_EQ(record->md5, c.md5);
        EXPECT_EQ(record->releaseNotes, "http://h/notes");
        EXPECT_EQ(device->note(), c.note);
    }
}

// One pass answers every product from the same generations: each by its own type and installed
// generation, entry after entry.
TEST_F(SyncTest, IntermediateFirmwareForEachProductOfAPass) {
    const char* const dante = id::VANTO_III_FIRMWARE_DANTE;
    // The device type has two entries and the later one counts, which is why its notes name 2.1.0
    // and not 2.0.0. All entries release generation 4, above every installed one, so the list is
    // searched for each product.
    server->setBody(kConfPath,
                    publishConf({entry(kDevice, "2.0.0 b0", R"(,"GN":4)"),
                                 entry(dante, "3.0.0 b0", R"(,"GN":4)"),
                                 entry(kDevice, "2.1.0 b0", R"(,"GN":4)")},
                                "[" + generationStep("2", "1.2.0 b0", "two.bin") + "," +
                                    generationStep("3", "1.3.0 b0", "three.bin") + "," +
                                    generationStep("3", "1.3.1 b0", "three-again.bin") + "," +
                                    generationStep("2", "2.2.0 b0", "dante-two.bin", true, dante) +
                                    "]"));
    auto installedAt = [](int generation) {
        Version installed(1, 0, 0, 0);
        installed.setGeneration(generation);
        return installed;
    };
    ProductPtr first = addDevice(kDevice, "first", installedAt(1));
    ProductPtr second = addDevice(kDevice, "second", installedAt(2));
    ProductPtr third = addDevice(kDevice, "third", installedAt(3));
    first->setDante(dante, "first dante", "", installedAt(1));

    EXPECT_TRUE(core->doSync());
    // First has generation 1, so the element of generation 2 is taken. Second has 2 and gets
    // three.bin, the earlier of two elements of generation 3. Third has 3, and nothing of its type
    // lies above that, so the released package stays. The companion has 1 but passes over two.bin,
    // which is of another type.
    const struct {
        ProductPtr product;
        const char* file;
        std::string note;
    } expected[] = {
        {first, "two.bin", intermediateNote("2.1.0 b0", "1.2.0 b0")},
        {second, "three.bin", intermediateNote("2.1.0 b0", "1.3.0 b0")},
        {third, "pkg.bin", ""},
        {first->dante(), "dante-two.bin", intermediateNote("3.0.0 b0", "2.2.0 b0")},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.product->name());
        Product::CloudPtr record = e.product->cloud();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->packageFile, e.file);
        EXPECT_EQ(e.product->note(), e.note);
    }
}

// The JSON layer tells of a missing generations list only when a product needed to look in it.
TEST_F(SyncTest, MissingGenerationsAreLoggedOnlyWhenLookedFor) {
    const char* const missing = "member firmware_generations not found";
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0", R"(,"GN":3)")}));
    // Generation 3 is released. With 3 installed there is no gap and the list is not touched; with
    // 2 installed the engine looks for a step, and the missing member is logged.
    const struct {
        const char* what;
        int installedGeneration;
        bool logged;
    } cases[] = {{"released generation installed", 3, false}, {"generation below it", 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core = makeEngine(server->url(kConfPath), recorder);
        Version installed(1, 0, 0, 0);
        installed.setGeneration(c.installedGeneration);
        addDevice(kDevice, "studio", installed);
        // The log is shared by both cases, so what came before this pass has to go.
        log.clear();
        EXPECT_TRUE(core->doSync());
        EXPECT_EQ(log.contains(missing), c.logged);
    }
}

// Requests that come while a pass waits for the server are served by that pass repeating
// itself; only the last repetition evaluates.
TEST_F(SyncTest, RequestsWhileTheReplyIsHeldGiveOneEvaluation) {
    PublishServer::Route held;
    held.body = publishConf({entry(kDevice, "2.0.0 b0")});
    // The server stalls after zero bytes of the body and goes on at release(), so the pass stays
    // in its fetch for as long as the test needs.
    held.stallAfter = 0;
    server->setRoute(kConfPath, held);
    addDevice(kDevice, "studio");
    fixtures::Watchdog watchdog(30s, [this] { server->release(); });

    core->sync();
    // The further requests have to come while the fetch is under way, so the first one must have
    // reached the server before the loop starts.
    ASSERT_TRUE(waitUntil([&] { return server->hits(kConfPath) == 1; }));
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        core->sync();
        EXPECT_LT(millisecondsSince(start), fixtures::leeway(300ms).count());
    }
    server->release();
    ASSERT_TRUE(waitSyncsFinished(recorder, 1));
    // Destroying the engine waits for work under way, so the counts below are final and an
    // unwanted extra pass would show in them.
    core.reset(); // whatever else was due has run by now

    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(recorder.syncErrors(), std::vector<std::string>{""});
    EXPECT_EQ(syncsStarted(recorder), 1u);
    EXPECT_EQ(server->hits(kConfPath), 1u);
    // The three further calls make the pass repeat three times, each time with the document
    // already in memory. That gives one request and three cache lines, but a single product line
    // and a single finish, both from the last repetition.
    EXPECT_EQ(log.count("Sync: Using cache..."), 3u);
    EXPECT_EQ(log.count("Product(VANTO-III-FIRMWARE studio"), 1u);
    EXPECT_EQ(log.count("Sync finished"), 1u);
}

// Every pass gives each product a new record, but a package file that devices of one type share,
// already there at start, is read once, and again only once it changes, however many passes run,
// also when it is stamped ahead of the clock. Products whose check is answered without reading
// the file do not show "Verifying file md5".
TEST_F(SyncTest, PassesReadASharedPackageOnce) {
    // 4,194,304 bytes, large enough for one read of the file to stand out from the other reads of
    // a step.
    std::string package(4 << 20, '\0');
    for (size_t i = 0; i < package.size(); ++i) {
        package[i] = static_cast<char>(i * 11 + i / 4093);
    }
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0",
                                                  R"(,"MD5":")" + md5Hex(package) + "\"")}));
    std::vector<ProductPtr> devices;
    for (const char* name : {"stage left", "stage right", "foyer", "booth"}) {
        devices.push_back(addDevice(kDevice, name));
    }
    const std::string path = core->folder() + "/Firmware/pkg.bin";
    writeFile(path, package);
    // The second argument is the file's age in seconds: 3600 puts its time an hour back, and the
    // negative values below put it ahead of the clock.
    fixtures::setMtime(path, 3600);
    // The steps build on one another: "left alone" expects no read because the step before it read
    // the file and its result is remembered. The reads are counted over all passes and all four
    // devices of a step together.
    const struct {
        const char* what;
        std::function<void()> change;
        int passes;
        uint64_t reads; // of the whole file
        int state;
    } steps[] = {
        {"there at start", [] {}, 5, 1, Product::ReadyToUpdate},
        {"left alone", [] {}, 5, 0, Product::ReadyToUpdate},
        {"written again",
         [&] {
             writeFile(path, package);
             fixtures::setMtime(path, 1800);
         },
         3, 1, Product::ReadyToUpdate},
        {"stamped a minute ahead",
         [&] {
             writeFile(path, package);
             fixtures::setMtime(path, -60);
         },
         5, 1, Product::ReadyToUpdate},
        {"stamped an hour ahead",
         [&] {
             writeFile(path, package);
             fixtures::setMtime(path, -3600);
         },
         5, 1, Product::ReadyToUpdate},
        {"damaged",
         [&] {
             std::string damaged = package;
             // Flips the bits of one byte and keeps the size, so the changed time has to bring
             // about the new read, and the digest then shows the damage.
             damaged[1000] = static_cast<char>(~damaged[1000]);
             writeFile(path, damaged);
             fixtures::setMtime(path, 900);
         },
         3, 1, Product::ReadyToDownload},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        recorder.clear();
        const uint64_t before = fixtures::bytesReadByThisProcess();
        for (int pass = 0; pass < step.passes; ++pass) {
            ASSERT_TRUE(core->doSync());
        }
        const uint64_t read = fixtures::bytesReadByThisProcess() - before;
        // Beyond the file: the publish configuration, once.
        EXPECT_GE(read, step.reads * package.size());
        // With one read expected, the bytes must lie from 4 MiB to under 6 MiB, so a second read
        // of the package, 8 MiB in all, fails. With none expected they must stay under 2 MiB.
        EXPECT_LT(read, step.reads * package.size() + package.size() / 2);
        size_t verifying = 0;
        for (const ProductPtr& device : devices) {
            verifying += recorder.count(device->name(), Product::VerifyingMd5);
            EXPECT_EQ(device->status(), step.state) << device->name();
        }
        // The check that reads the file shows VerifyingMd5 for its one product. The other three
        // take the remembered result, so the sum over the devices equals the number of reads.
        EXPECT_EQ(verifying, step.reads);
    }
}

// A product whose package is not there yet is not shown verifying it: it goes straight to
// "Ready To Download" and stays there, pass after pass, and the status file is not written again.
TEST_F(SyncTest, PassesLeaveProductsWithoutTheirPackageAsTheyAre) {
    // Makes the engine write its status file, whose return after the removal below would give away
    // a needless write.
    core->setIpcWriter(true);
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0",
                                                  R"(,"MD5":")" + md5Hex("package") + "\"")}));
    std::vector<ProductPtr> devices;
    for (const char* name : {"stage left", "stage right", "foyer", "booth"}) {
        devices.push_back(addDevice(kDevice, name));
    }
    ASSERT_TRUE(core->doSync());
    for (const ProductPtr& device : devices) {
        // The whole list of states is compared, so a brief VerifyingMd5 before the final state
        // would be noticed.
        EXPECT_EQ(recorder.states(device->name()), std::vector<int>{Product::ReadyToDownload})
            << device->name();
    }
    // Any write puts it back.
    const std::string statusFile = core->ipcFilePath();
    // remove() returns true only when there was a file, so this also proves that the first pass
    // wrote it.
    ASSERT_TRUE(boost::filesystem::remove(statusFile));
    recorder.clear();
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(core->doSync());
    }
    for (const ProductPtr& device : devices) {
        EXPECT_EQ(recorder.states(device->name()), std::vector<int>{}) << device->name();
        EXPECT_EQ(device->status(), Product::ReadyToDownload) << device->name();
    }
    EXPECT_FALSE(boost::filesystem::exists(statusFile));
    EXPECT_EQ(log.count("Verifying file md5"), 0u);
}

// Quitting waits for the pass under way, which gives up a server that has gone quiet instead of
// waiting out the fetch's limits.
TEST_F(SyncTest, QuittingAbandonsTheFetchUnderWay) {
    EngineLimits limits = kEngineLimits;
    // The fetch's own limits reach ten minutes, so if the engine ends within about a second it is
    // because quitting broke off the fetch.
    limits.publishConf = {10s, std::chrono::seconds(600), std::chrono::minutes(10), 1 * kMiB};
    const ScopedEngineLimits patient(limits);
    PublishServer::Route held;
    held.body = publishConf({entry(kDevice, "2.0.0 b0")});
    held.stallAfter = 0;
    server->setRoute(kConfPath, held);
    fixtures::Watchdog watchdog(60s, [this] { server->release(); });
    core->sync();
    // Quitting before the request has gone out would not test a fetch that is waiting for its
    // reply.
    ASSERT_TRUE(waitUntil([&] { return server->hits(kConfPath) == 1; }));

    const auto start = std::chrono::steady_clock::now();
    core.reset();
    // libcurl asks the progress function about once a second while nothing arrives.
    EXPECT_LT(millisecondsSince(start), (1s + fixtures::leeway(300ms)).count());
    EXPECT_FALSE(watchdog.fired());
}

// The caller of sync() never waits for a running pass (the product list asks for one from
// inside a notification, while the pass needs the listeners lock); a request after the pass
// has taken its snapshot still gets a pass of its own, which sees products added since.
TEST_F(SyncTest, RequestAfterTheCountGetsANewPassWithoutWaiting) {
    // A listener that blocks the first status notification it gets and lets later ones through.
    // Reached tells the test that the pass is inside the delivery, and open lets it go on. The
    // wait gives up the mutex meanwhile, so waitReached() and release() can take it.
    struct Gate : Core::Listener {
        std::mutex mutex;
        std::condition_variable changed;
        bool armed = true;
        bool reached = false;
        bool open = false;
        void productStatusChanged(Core*, const char*) override {
            std::unique_lock<std::mutex> lock(mutex);
            if (!armed) {
                return;
            }
            // Cleared before waiting, so notifications that follow the first, also those of the
            // second pass, return at once.
            armed = false;
            reached = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        }
        bool waitReached() {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, 20s, [this] { return reached; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            changed.notify_all();
        }
    } gate;
    std::thread adder;
    // Whatever happens below, the gated pass and the adder end before the gate goes away.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
        // The order matters: the pass and the adder wait for the gate, and destroying the engine
        // waits for the pass. Joining or resetting first would block until the watchdog opens the
        // gate. This also runs when a failed ASSERT leaves the test early.
        gate.release();
        if (adder.joinable()) {
            adder.join();
        }
        core.reset();
    });
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0")}));
    addDevice(kDevice, "first");
    core->addListener(&gate);
    fixtures::Watchdog watchdog(30s, [&gate] { gate.release(); });

    core->sync();
    // From here the pass has taken its list of products, with just "first" in it, and is held
    // inside a notification.
    ASSERT_TRUE(gate.waitReached());
    // Enters the registry now; its announcement waits for the gated delivery.
    adder = std::thread([this] { core->addProduct(kDevice, "second", "", Version(1, 0, 0, 0)); });
    // The second product must be registered before the next request, so that the pass which that
    // request brings is bound to find it.
    ASSERT_TRUE(waitUntil([&] { return core->findProduct("second") != nullptr; }));
    const auto start = std::chrono::steady_clock::now();
    core->sync();
    EXPECT_LT(millisecondsSince(start), fixtures::leeway(600ms).count());
    gate.release();
    adder.join();

    ASSERT_TRUE(waitSyncsFinished(recorder, 2));
    EXPECT_FALSE(watchdog.fired());
    ProductPtr second = core->findProduct("second");
    ASSERT_TRUE(second->cloud());
    EXPECT_EQ(second->status(), Product::ReadyToDownload);
    core.reset();
    // One pass for "first" alone and one that includes "second", both from a single fetch: the
    // second pass works with the held document.
    EXPECT_EQ(recorder.count(EngineRecorder::Kind::SyncFinished), 2u);
    EXPECT_EQ(server->hits(kConfPath), 1u);
}

TEST_F(SyncTest, ProductAtWorkKeepsItsStateAndLeftoversAreEvaluated) {
    PublishServer::Route package;
    package.body = std::string(4096, 'p');
    package.stallAfter = 0;
    server->setRoute("/pkg/busy.bin", package);
    const std::string digest = R"(,"MD5":"00112233445566778899aabbccddeeff")";
    server->setBody(kConfPath,
                    publishConf({R"({"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b0","IF":"busy.bin",)"
                                 R"("LK":")" +
                                     server->url("/pkg/busy.bin") + "\"" + digest + "}",
                                 entry(id::RUVADODUV_FIRMWARE, "2.0.0 b0", digest)}));
    ProductPtr busy = addDevice(kDevice, "busy");
    ProductPtr leftover = addDevice(id::RUVADODUV_FIRMWARE, "leftover");
    ASSERT_TRUE(core->doSync());
    fixtures::Watchdog watchdog(60s, [this] { server->release(); });

    core->requestDownload("busy");
    // Both are awaited because the server's hit count and the product's state are set on different
    // sides, in no order the test could rely on.
    ASSERT_TRUE(waitUntil([&] {
        return server->hits("/pkg/busy.bin") == 1 && busy->status() == Product::Downloading;
    }));
    leftover->setStatus(Product::VerifyingMd5); // as an interrupted check leaves it
    log.clear();
    EXPECT_TRUE(core->doSync());

    EXPECT_EQ(busy->status(), Product::Downloading);
    // Nothing was logged about the state of this product, so the pass did not change it and put it
    // back; it left it alone.
    EXPECT_FALSE(log.contains("(busy):"));
    // No work stands behind this VerifyingMd5, so the pass evaluates the product as usual. Its
    // package is not on disk, which makes it ready to download.
    EXPECT_EQ(leftover->status(), Product::ReadyToDownload);
    core->cancel("busy");
    server->release();
}

// A product at work keeps the record its work was asked for with, whichever queue holds it: a
// pass brings it neither the released package nor an intermediate one, and the device waiting
// behind another upload receives the queued file.
TEST_F(SyncTest, ProductAtWorkKeepsItsRecord) {
    using fixtures::FakeDevice;
    PublishServer::Route stalled;
    stalled.body = std::string(4096, 'p');
    stalled.stallAfter = 0;
    server->setRoute("/pkg/released.bin", stalled);
    server->setBody(
        kConfPath,
        publishConf({R"({"ID":"VANTO-III-FIRMWARE","IV":"3.0.0 b0","GN":3,"IF":"released.bin",)"
                     R"("LK":")" +
                     server->url("/pkg/released.bin") + "\"}"},
                    R"([{"ID":"VANTO-III-FIRMWARE","GN":2,"IV":"2.0.0 b0","IF":"step.bin",)"
                    R"("LK":"http://127.0.0.1:9/step.bin"}])"));
    FakeDevice aheadDevice;
    aheadDevice.scriptUpdateStates({{1, "uploading", 10}});
    // Holding this upload keeps the update worker busy, so the update of "waiting" stays in the
    // queue during the pass.
    aheadDevice.setUpload(FakeDevice::Upload::Hold);
    FakeDevice waitingDevice;
    fixtures::Watchdog watchdog(60s, [&] {
        aheadDevice.releaseUpload();
        server->release();
    });
    // Generation 3 equals the released one, so products with this version are offered the released
    // package and no intermediate step.
    Version third(3, 0, 0, 0);
    third.setGeneration(3);
    core->addProduct(kDevice, "ahead", aheadDevice.address().c_str(), Version(1, 0, 0, 0));
    core->addProduct(kDevice, "waiting", waitingDevice.address().c_str(), third);
    ProductPtr ahead = core->findProduct("ahead");
    ProductPtr waiting = core->findProduct("waiting");
    ProductPtr fetching = addDevice(kDevice, "fetching", third);
    ProductPtr idle = addDevice(kDevice, "idle");
    ASSERT_TRUE(core->doSync());
    ASSERT_TRUE(idle->cloud());
    EXPECT_EQ(idle->cloud()->packageFile, "step.bin");

    // The record comes first because localPath() takes the file name from it, and the file has to
    // be there before the update is requested. The name differs from both published packages, so a
    // replaced record would send the wrong file or none.
    auto queueOwnFile = [this](const ProductPtr& product, const std::string& file) {
        auto record = std::make_shared<Product::Cloud>();
        record->version = Version(999, 999, 999, 999);
        record->packageFile = file;
        product->setCloud(record);
        writeFile(core->localPath(product, true), std::string(2048, 'o'));
        core->requestUpdate(product);
    };
    queueOwnFile(ahead, "ahead.bin");
    // The first upload must be running before the second update is queued, so that it is "waiting"
    // that has to wait.
    ASSERT_TRUE(waitUntil([&] {
        return aheadDevice.requests().count(fixtures::requestTo("POST", "/commands/upload")) == 1;
    }));
    queueOwnFile(waiting, "own.bin");
    // Installed "0.0.0.0" is generation 1: an intermediate version would apply to it now.
    fetching->setVersion(Version(0, 0, 0, 0));
    core->requestDownload("fetching");
    ASSERT_TRUE(waitUntil([&] { return server->hits("/pkg/released.bin") == 1; }));
    // Records are compared by address, not by content, since a new record with equal members would
    // still be a replacement. Keeping these pointers holds the old records alive, so a new one
    // cannot get the same address.
    const Product::CloudPtr kept[] = {ahead->cloud(), waiting->cloud(), fetching->cloud()};
    const Product::CloudPtr idleBefore = idle->cloud();
    log.clear();

    ASSERT_TRUE(core->doSync());
    EXPECT_EQ(ahead->cloud().get(), kept[0].get());
    EXPECT_EQ(waiting->cloud().get(), kept[1].get());
    EXPECT_EQ(fetching->cloud().get(), kept[2].get());
    EXPECT_EQ(fetching->cloud()->packageFile, "released.bin");
    EXPECT_EQ(fetching->note(), "");
    EXPECT_FALSE(log.contains("Product(VANTO-III-FIRMWARE waiting"));
    EXPECT_NE(idle->cloud().get(), idleBefore.get())
        << "products not at work get the pass's record";

    core->cancel("fetching");
    server->release();
    // The upload is let go after the device has been asked for its state at least once, so that
    // the update is well under way when it ends.
    ASSERT_TRUE(waitUntil([&] { return aheadDevice.updateStatesReported() > 0; }));
    aheadDevice.releaseUpload();
    const auto ownUpload = [](const fixtures::RecordedRequest& r) {
        return r.path == "/commands/upload" && r.complete;
    };
    // This upload starts once the one ahead is finished. Only complete requests count, so name and
    // size of the part can be checked.
    ASSERT_TRUE(waitingDevice.requests().waitFor(ownUpload, 20s));
    for (const fixtures::RecordedRequest& upload : waitingDevice.requests().all()) {
        if (ownUpload(upload)) {
            ASSERT_EQ(upload.parts.size(), 1u);
            EXPECT_EQ(upload.parts[0].fileName, "own.bin");
            EXPECT_EQ(upload.parts[0].bytes, 2048u);
        }
    }
    core.reset(); // before the devices go
}

// A requested download is queued by the time its state is told: a sync pass that runs then (here
// one asked for from the notification, as a row's repaint may lead to) leaves it to its queue
// instead of offering its download again.
TEST_F(SyncTest, RequestedDownloadIsQueuedWhenItsStateIsTold) {
    PublishServer::Route stalled;
    stalled.body = std::string(4096, 'p');
    stalled.stallAfter = 0;
    server->setRoute("/pkg/fw.bin", stalled);
    server->setBody(kConfPath,
                    publishConf({R"({"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b0","IF":"fw.bin",)"
                                 R"("LK":")" +
                                 server->url("/pkg/fw.bin") + "\"}"}));
    ProductPtr ahead = addDevice(kDevice, "ahead");
    ProductPtr later = addDevice(kDevice, "later");
    ASSERT_TRUE(core->doSync());
    fixtures::Watchdog watchdog(60s, [this] { server->release(); });
    // The worker is busy with another download, so the product waits in its queue.
    core->requestDownload("ahead");
    ASSERT_TRUE(waitUntil([&] { return server->hits("/pkg/fw.bin") == 1; }));

    std::atomic<int> told{0};
    std::atomic<bool> queuedWhenTold{false};
    // The counter goes up just for "later" entering PendingDownload, and only the first such call
    // asks for a pass. A repeated notification would otherwise ask again and blur the counts.
    recorder.onStatusChanged([&](const ProductPtr& product, int state) {
        if (product && strcmp(product->name(), "later") == 0 && state == Product::PendingDownload &&
            told++ == 0) {
            queuedWhenTold = core->downloadQueue().find("later") != nullptr;
            core->sync();
        }
    });
    // The finish of the doSync() above is still recorded and would satisfy the wait for one finish
    // at once.
    recorder.clear();
    core->requestDownload("later");
    ASSERT_TRUE(waitSyncsFinished(recorder, 1));
    // The callback refers to locals of this test, which go away before the recorder and the engine
    // do.
    recorder.onStatusChanged(nullptr);
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(queuedWhenTold.load());
    // One state in all: had the pass evaluated the product, ReadyToDownload would follow here.
    EXPECT_EQ(recorder.states("later"), std::vector<int>{Product::PendingDownload});
    EXPECT_EQ(later->status(), Product::PendingDownload);
    EXPECT_TRUE(core->downloadQueue().find("later"));
    core->cancel("later");
    core->cancel("ahead");
    server->release();
}

// A device that took its reboot command may stay reachable, with its old version, while another
// device appears and its pass runs. It shows "Device Rebooting", and is offered nothing, until
// discovery has lost it and found it again, or until its wait is over: then it is evaluated as
// usual, by the engine itself when no pass comes.
TEST_F(SyncTest, ARebootingDeviceIsLeftAloneUntilItIsBack) {
    using fixtures::FakeDevice;
    EngineLimits limits = kEngineLimits;
    limits.rebootWait = fixtures::leeway(2s); // long enough for the steps before it ends
    const ScopedEngineLimits shorter(limits);
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0")}));
    const struct {
        const char* what;
        bool lostAndFound;
    } rows[] = {{"lost and found again", true}, {"never lost", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // One engine serves both rows, so the second row needs another name for its device and its
        // neighbour.
        const std::string name = std::string("Stage ") + (row.lostAndFound ? "A" : "B");
        FakeDevice device;
        device.keepStateUntilUpload({}, {{{1, "uploading", 10}, {4, "done", 100}}});
        device.setUpload(FakeDevice::Upload::Flash);
        core->addProduct(kDevice, name.c_str(), device.address().c_str(), Version(1, 0, 0, 0));
        ProductPtr stage = core->findProduct(name.c_str());
        ASSERT_TRUE(core->doSync());
        // Puts the package in place, so the update can start without a download. The neighbour
        // added later finds the same file.
        writeFile(core->localPath(stage, true), std::string(2048, 'p'));
        // Before the reboot's wait began, and just after.
        const auto asked = std::chrono::steady_clock::now();
        // The time is taken in a callback that may run on another thread, so its raw tick count
        // goes through an atomic and is turned back into a time point below.
        std::atomic<std::chrono::steady_clock::rep> rebooted{0};
        recorder.onStatusChanged([&](const ProductPtr& product, int state) {
            if (product == stage && state == Product::DeviceRebooting) {
                rebooted = std::chrono::steady_clock::now().time_since_epoch().count();
            }
        });
        core->requestUpdate(stage);
        // The state is told before the update leaves its queue, so both are awaited; otherwise the
        // check for pending updates below could see this one still ending.
        ASSERT_TRUE(waitUntil([&] {
            return stage->isStatus(Product::DeviceRebooting) && !core->hasPendingUpdates();
        }));
        recorder.onStatusChanged(nullptr);
        const std::chrono::steady_clock::time_point rebootedAt(
            std::chrono::steady_clock::duration(rebooted.load()));

        recorder.clear();
        ProductPtr other = addDevice(kDevice, (name + " neighbour").c_str());
        ASSERT_TRUE(core->doSync());
        EXPECT_EQ(other->status(), Product::ReadyToUpdate) << "the same package, downloaded";
        // The update, the download and the cancel all have to be ignored while the device reboots.
        // The upload count of one at the end of the row confirms it for the update.
        core->requestUpdate(stage); // "update all" in the window asks for every update available
        core->requestDownload(name.c_str());
        core->cancel(name.c_str());
        EXPECT_EQ(recorder.states(name), std::vector<int>{}) << "changed while it reboots";
        EXPECT_EQ(stage->status(), Product::DeviceRebooting);
        EXPECT_FALSE(core->hasPendingDownloads() || core->hasPendingUpdates());
        // If the wait were already over, the engine could rightly have evaluated the device, and
        // the checks above would prove nothing.
        ASSERT_LT(std::chrono::steady_clock::now() - rebootedAt, limits.rebootWait)
            << "the steps took longer than the wait";

        if (row.lostAndFound) {
            // Losing and finding a device is played by removing it and adding it under the same
            // name with its new version. That makes a new product object, already at 2.0.0, so it
            // is up to date and the reboot counts as seen.
            core->removeProduct(name.c_str());
            core->addProduct(kDevice, name.c_str(), device.address().c_str(), Version(2, 0, 0, 0));
            ASSERT_TRUE(core->doSync());
            ProductPtr back = core->findProduct(name.c_str());
            ASSERT_TRUE(back);
            EXPECT_NE(back, stage);
            EXPECT_EQ(back->status(), Product::UpToDate);
            EXPECT_EQ(core->lastReboot(back), Core::Reboot::SeenBack);
        } else {
            // No pass is requested here: the engine has to evaluate the device by itself when the
            // wait ends. The installed version is still 1.0.0 and the package is on disk, so the
            // update is offered again.
            EXPECT_TRUE(waitUntil([&] { return stage->isStatus(Product::ReadyToUpdate); }));
            // Measured from before the update was asked for, so the elapsed time includes the
            // whole wait and cannot fall short of it by chance of timing.
            EXPECT_GE(std::chrono::steady_clock::now() - asked, limits.rebootWait);
            EXPECT_EQ(core->lastReboot(stage), Core::Reboot::NotSeenBack);
        }
        EXPECT_EQ(fixtures::uploadsTo(device), 1u);
        EXPECT_EQ(fixtures::rebootsOf(device), 1u);
    }
}

// A cancel takes a running update out of its queue while its work goes on. Until the work ends a
// pass leaves the product to the worker, record and state alike, so a device being flashed is
// offered no second upload.
TEST_F(SyncTest, CancelledUpdateStaysAtWorkUntilItEnds) {
    using fixtures::FakeDevice;
    server->setBody(kConfPath,
                    publishConf({entry(kDevice, "3.0.0 b0"), entry(id::TRAVIK, "3.0.0 b0")}));
    FakeDevice device;
    device.scriptUpdateStates({{1, "uploading", 10}});
    device.setUpload(FakeDevice::Upload::Hold);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::once_flag openOnce;
    // Both the row's finish and the watchdog may open the gate, and a second set_value() on a
    // promise throws; call_once lets the first one through and ignores the rest.
    auto openGate = [&] { std::call_once(openOnce, [&] { gate.set_value(); }); };
    std::atomic<bool> installing{false};
    // makeEngine() installed a FakeProxy, which is what makes this cast valid.
    static_cast<fixtures::FakeProxy*>(core->proxy())
        ->setInstallResult([&](const fixtures::FakeProxy::Install&) {
            installing = true;
            opened.wait();
            return 0;
        });
    fixtures::Watchdog watchdog(60s, [&] {
        device.releaseUpload();
        openGate();
    });
    // The two kinds of work show different states after a cancel: a running upload keeps showing
    // FirmwareUploading, a running installation goes back to ReadyToUpdate. A pass must leave
    // either as it is.
    const struct {
        const char* what;
        const char* type;
        std::string name;
        std::string location;
        std::function<bool()> working;
        int stateWhileWorking; // after the cancel evaluated it
        std::function<void()> finish;
    } rows[] = {
        {"firmware upload", kDevice, "flashing", device.address(),
         [&] {
             return device.requests().count(fixtures::requestTo("POST", "/commands/upload")) == 1;
         },
         Product::FirmwareUploading, [&] { device.releaseUpload(); }},
        {"software installation", id::TRAVIK, "installing", "", [&] { return installing.load(); },
         Product::ReadyToUpdate, openGate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        core->addProduct(row.type, row.name.c_str(), row.location.c_str(), Version(1, 0, 0, 0));
        ProductPtr product = core->findProduct(row.name.c_str());
        auto own = std::make_shared<Product::Cloud>();
        own->version = Version(999, 999, 999, 999);
        own->packageFile = "own.bin";
        own->link = "https://127.0.0.1:9/own.bin"; // an installer takes it without an MD5
        product->setCloud(own);
        writeFile(core->localPath(product, true), std::string(2048, 'o'));
        core->requestUpdate(product);
        ASSERT_TRUE(waitUntil(row.working));
        core->cancel(row.name.c_str());
        // The cancel takes the product out of what find() looks through, while current() goes on
        // naming the work until it ends. A pass that asked find() alone would take the product for
        // idle.
        EXPECT_FALSE(core->updateQueue().find(row.name.c_str()));
        // A state is stored before its log line is written; listeners hear of it after the line.
        ASSERT_TRUE(waitUntil([&] {
            const std::vector<int> told = recorder.states(row.name);
            return product->status() == row.stateWhileWorking && !told.empty() &&
                   told.back() == row.stateWhileWorking;
        }));
        log.clear();

        ASSERT_TRUE(core->doSync());
        // The test still holds this record, so an equal address means that the same record is in
        // use and not a new one in its place.
        EXPECT_EQ(product->cloud().get(), own.get());
        EXPECT_EQ(product->status(), row.stateWhileWorking);
        const std::string type = row.type;
        EXPECT_FALSE(log.contains("Product(" + type + " " + row.name));
        EXPECT_FALSE(log.contains("Product Status Changed " + type + "(" + row.name + ")"));

        row.finish();
        // With the work finished the product is free again, and the next pass has to replace the
        // record.
        ASSERT_TRUE(waitUntil([&] { return !core->updateQueue().current(); }));
        ASSERT_TRUE(core->doSync());
        EXPECT_NE(product->cloud().get(), own.get()) << "once the work has ended";
    }
    core.reset(); // before the device goes
}

TEST_F(SyncTest, FailedCacheWriteKeepsTheLastGoodCopy) {
    // A configuration without products differs from the reply below, so the file's content tells
    // the old copy from the new one.
    const std::string good = publishConf({});
    writeFile(cachePath(), good);
    server->setBody(kConfPath, publishConf({entry(kDevice, "2.0.0 b0")}));
    ProductPtr device = addDevice(kDevice, "studio");

    // Files may not grow past a few bytes while the pass runs: the new copy cannot be written.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write fails with an error that the engine can handle.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    // Just the soft limit is lowered; the hard one stays, so the process may raise it again
    // without special rights.
    tiny.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // Both results are kept and checked after the limit is lifted, because it applies to the whole
    // process and would also hit a test report written to a file.
    const bool evaluated = core->doSync();
    const bool saved_again = core->savePublishCache();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_TRUE(evaluated);
    EXPECT_FALSE(saved_again);
    EXPECT_EQ(lastSyncError(recorder), "");
    ASSERT_TRUE(device->cloud()); // the pass goes on with the reply in memory
    EXPECT_EQ(readFile(cachePath()), good);
    namespace fs = boost::filesystem;
    for (const fs::directory_entry& e : fs::directory_iterator(core->folder())) {
        // A name that begins with the cache's name and a further dot would be a partial copy left
        // by the failed write. The cache itself has no second dot and passes.
        EXPECT_EQ(e.path().filename().string().rfind("varaPublishConf.json.", 0), std::string::npos)
            << "left behind: " << e.path();
    }
    // The reply stayed in memory, so with the limit lifted it can be saved without another fetch.
    EXPECT_TRUE(core->savePublishCache());
    EXPECT_NE(readFile(cachePath()), good);
}

TEST(SyncLocation, FollowsTheSettings) {
    fixtures::TempHome home;
    Core core;
    const std::string beta = "/download/ZERerazed/trunk/packages/varaPublishConf.json";
    const std::string public_ = "/download/ZERerazed/public/varaPublishConf.json";
    // Only the end of the address is compared, together with whether it starts with https. The
    // rows show that publish_file wins over a level set beside it, that level 1 or a missing proxy
    // gives the beta path, and that another level or none gives the public one.
    struct Case {
        const char* what;
        bool proxy;
        std::vector<std::pair<const char*, const char*>> settings;
        std::string expectedEnd;
        bool https;
        bool threeNumbers;
    } cases[] = {
        {"no proxy", false, {}, beta, true, false},
        {"publish_file",
         true,
         {{"publish_file", "http://127.0.0.1:9/x.json"}, {"publish_lvl", "1"}},
         "http://127.0.0.1:9/x.json",
         false,
         false},
        {"beta level", true, {{"publish_lvl", "1"}}, beta, true, false},
        {"other level", true, {{"publish_lvl", "2"}}, public_, true, true},
        {"nothing set", true, {}, public_, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FakeProxy* proxy = nullptr;
        if (c.proxy) {
            proxy = new fixtures::FakeProxy;
            for (const auto& [key, value] : c.settings) {
                proxy->set(key, value);
            }
        }
        core.setProxy(proxy);
        // Set to the opposite of what is expected afterwards, so the row passes only if
        // publishConfLocation() really writes the flag.
        Version::ignoreBuild.store(!c.threeNumbers);
        const std::string location = core.publishConfLocation(false);
        // Without this check a shorter location would make the unsigned subtraction below wrap
        // around, and substr() would throw.
        ASSERT_GE(location.size(), c.expectedEnd.size());
        EXPECT_EQ(location.substr(location.size() - c.expectedEnd.size()), c.expectedEnd);
        EXPECT_EQ(location.rfind("https://", 0) == 0, c.https);
        EXPECT_EQ(Version::ignoreBuild.load(), c.threeNumbers);
    }
    // The local copy lies in the data folder whatever the settings say, under the same file name
    // as the published one.
    EXPECT_EQ(core.publishConfLocation(true), core.folder() + "/varaPublishConf.json");
}

} // namespace
} // namespace zr::portal
