/*
 * Exercises the status file through which engines pass product versions to one another. A writing
 * engine puts a version line and then one line per product, holding name, installed version and
 * published version, whenever a product reaches an evaluated state. A reading engine compares
 * those lines with its own products, takes over installed versions that differ and runs another
 * sync pass. Reading has no effect until the engine has finished a first pass, so the reader tests
 * call doSync before they expect anything of the file.
 */
#include "SyncFixture.h"

#include "core/Core.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace zr::portal {
namespace {

using fixtures::EngineRecorder;
using fixtures::entry;
using fixtures::makeEngine;
using fixtures::publishConf;
using fixtures::readFile;
using fixtures::waitSyncsFinished;
using fixtures::writeFile;
using namespace std::chrono_literals;

const char* const kDevice = id::VANTO_III_FIRMWARE;

Product::CloudPtr cloudOf(const Version& version) {
    auto record = std::make_shared<Product::Cloud>();
    record->version = version;
    return record;
}

// The product is fetched back by its name, so names within a test must differ. The location stays
// empty.
ProductPtr add(Core& core, const char* name, const Version& installed, const char* type = kDevice) {
    core.addProduct(type, name, "", installed);
    return core.findProduct(name);
}

TEST(IpcWriter, OneLinePerProductAfterEachEvaluatedState) {
    fixtures::TempHome home;
    Core core;
    core.setIpcWriter(true);
    ProductPtr studio = add(core, "Studio A", Version(1, 2, 0, 100));
    studio->setCloud(cloudOf(Version(1, 3, 0, 5)));
    ProductPtr blank = add(core, "blank", Version());
    // Semicolons and line breaks are what separate fields and lines, so the file must not carry
    // them over from a name. The three semicolons, the newline and the carriage return here each
    // become an underscore, and the product still takes one line.
    ProductPtr forged = add(core, "Forged;9.9.9 b9;null\nREDazera;1.0.0 b0\r", Version(1, 0, 0, 0));

    // A change to one product writes the lines of all three. A product without an installed
    // version shows None, one without a published record shows null.
    core.setProductStatus(studio, Product::ReadyToDownload);
    const std::string path = core.ipcFilePath();
    EXPECT_EQ(path, core.folder() + "/redazera.ipc");
    EXPECT_EQ(readFile(path), "version;1\n"
                              "Studio A;1.2.0 b100;1.3.0 b5\n"
                              "blank;None;null\n"
                              "Forged_9.9.9 b9_null_REDazera_1.0.0 b0_;1.0.0 b0;null\n");

    // Only the evaluated states rewrite it, whichever product changed.
    blank->setCloud(cloudOf(Version(2, 0, 0, 0)));
    // Downloading is not an evaluated state, so the new record stays out of the file and the old
    // null remains until UpToDate is set.
    core.setProductStatus(blank, Product::Downloading);
    EXPECT_NE(readFile(path).find("blank;None;null\n"), std::string::npos);
    core.setProductStatus(blank, Product::UpToDate);
    EXPECT_NE(readFile(path).find("blank;None;2.0.0 b0\n"), std::string::npos);

    // An engine that is not the writer leaves the file alone.
    std::remove(path.c_str());
    // The file was deleted just before, so a write by this engine would show up as a file that
    // exists again.
    core.setIpcWriter(false);
    core.setProductStatus(forged, Product::NoCloudInformation);
    struct stat info {};
    EXPECT_NE(stat(path.c_str(), &info), 0);
}

// Writers on several threads, one of them inside forEachProduct (holding the products lock),
// while a reader keeps reading: every read is a whole file, and the last rewrite shows the
// last change of every product.
TEST(IpcWriter, ConcurrentChangesAlwaysLeaveAWholeFile) {
    fixtures::TempHome home;
    Core core;
    core.setIpcWriter(true);
    constexpr int kProducts = 4;
    constexpr int kRounds = 100;
    std::vector<ProductPtr> products;
    for (int i = 0; i < kProducts; ++i) {
        products.push_back(add(core, ("dev" + std::to_string(i)).c_str(), Version(1, 0, 0, 0)));
    }
    const std::string path = core.ipcFilePath();
    // A deadlocked writer would never be joined and no expectation after it would run, so the
    // watchdog ends the whole process instead.
    fixtures::Watchdog watchdog(120s, [] {
        fprintf(stderr, "status-file writers deadlocked\n");
        std::abort();
    });

    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = readFile(path);
            if (text.empty()) {
                continue; // not written yet
            }
            ++reads;
            std::istringstream in(text);
            std::string line;
            int lines = 0;
            bool ok = std::getline(in, line) && line == "version;1";
            while (ok && std::getline(in, line)) {
                ++lines;
                // Two semicolons make the three fields of a product line. A line cut in the
                // middle, or two run together, gives another count.
                ok = std::count(line.begin(), line.end(), ';') == 2;
            }
            // The closing newline shows up a cut inside the last field: a file ending in "2.0.0
            // b1" instead of "2.0.0 b100" would still have the right number of lines and
            // semicolons.
            if (!ok || lines != kProducts || text.back() != '\n') {
                ++broken;
            }
        }
    });
    // The build number is the round, so the file tells how recent each line is. Odd and even
    // rounds set different evaluated states, which makes every round a real change of status.
    auto work = [&](int index) {
        for (int round = 1; round <= kRounds; ++round) {
            products[index]->setCloud(cloudOf(Version(2, 0, 0, round)));
            core.setProductStatus(products[index],
                                  round % 2 ? Product::UpToDate : Product::ReadyToDownload);
        }
    };
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        // All rounds of product 0 run inside the callback, so its file writes happen with the
        // products lock held while the other threads write without holding it. If the two paths
        // took their locks in opposite orders, they would hang here.
        core.forEachProduct([&](ProductPtr) {
            work(0);
            return false;
        });
    });
    for (int i = 1; i < kProducts; ++i) {
        writers.emplace_back(work, i);
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    // Set only after all writers are joined, so the reader overlaps the whole time of writing.
    done.store(true);
    reader.join();

    // Without a single read of a written file, the zero count of broken ones would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
    // Each product must end at build 100. A rewrite that gathered its lines early but reached the
    // disk late would leave a lower number.
    std::string expected = "version;1\n";
    for (int i = 0; i < kProducts; ++i) {
        expected +=
            "dev" + std::to_string(i) + ";1.0.0 b0;2.0.0 b" + std::to_string(kRounds) + "\n";
    }
    EXPECT_EQ(readFile(path), expected);
}

// A reader engine (not the writer) that has evaluated once, from its cache file, with the
// server answering 503 so every pass it runs is visible in the hit count.
class IpcReader : public ::testing::Test {
protected:
    // The cached configuration has an entry for the type of studio only. After the first pass
    // studio therefore holds the record 2.0.0 b0 and desk holds none, which is what the file's
    // third field is compared with.
    void SetUp() override {
        core = makeEngine(server.url("/conf.json"), recorder);
        server.setBody("/conf.json", "", 503);
        writeFile(core->publishConfLocation(true), publishConf({entry(kDevice, "2.0.0 b0")}));
        studio = add(*core, "studio", Version(1, 0, 0, 0));
        desk = add(*core, "desk", Version(1, 0, 0, 0), id::RUVADODUV_FIRMWARE); // no entry
    }
    // Ends the engine while the recorder and the server it uses are still there. In a test that
    // has already reset it, this does nothing.
    void TearDown() override { core.reset(); }

    size_t passes() const { return server.hits("/conf.json"); }

    fixtures::TempHome home;
    fixtures::PublishServer server;
    EngineRecorder recorder;
    std::unique_ptr<Core> core;
    ProductPtr studio;
    ProductPtr desk;
};

TEST_F(IpcReader, TakesOverChangedVersionsAndRefetchesOnce) {
    const std::string path = core->ipcFilePath();
    const std::string changed = "version;1\nstudio;1.5.0 b2;2.0.0 b0\ndesk;1.1.0 b0;null\n";

    writeFile(path, changed);
    core->readIpcFile();
    EXPECT_EQ(passes(), 0u) << "read before the first evaluating pass";
    EXPECT_EQ(studio->version().toString(), "1.0.0 b0");

    ASSERT_TRUE(core->doSync());
    ASSERT_EQ(passes(), 1u);
    enum class Age { Now, Older, SameSecond };
    // The passes column is the rise in hits for that row, not the total. The last two rows leave
    // the installed versions alone and differ only in whether a published version exists; that
    // alone causes a pass. They also lack the version line and are read all the same.
    struct Case {
        const char* what;
        std::string content;
        Age age;
        size_t passes;
        const char* studioAfter;
        const char* deskAfter;
    } cases[] = {
        {"same versions", "version;1\nstudio;1.0.0 b0;2.0.0 b0\ndesk;1.0.0 b0;null\n", Age::Now, 0,
         "1.0.0 b0", "1.0.0 b0"},
        {"unknown, short and long lines",
         "version;1\nghost;9.0.0 b0;9.0.0 b0\nstudio;7.0.0 b0\nstudio;1.0.0 b0;2.0.0 b0;x;y\n",
         Age::Now, 0, "1.0.0 b0", "1.0.0 b0"},
        {"installed versions changed", changed, Age::Now, 1, "1.5.0 b2", "1.1.0 b0"},
        {"written in the second of the last pass", changed, Age::SameSecond, 1, "1.5.0 b2",
         "1.1.0 b0"},
        {"older than the last pass", changed, Age::Older, 0, "1.0.0 b0", "1.0.0 b0"},
        {"null where a record is held", "studio;1.0.0 b0;null\n", Age::Now, 1, "1.0.0 b0",
         "1.0.0 b0"},
        {"published where none is held", "desk;1.0.0 b0;3.0.0 b0\n", Age::Now, 1, "1.0.0 b0",
         "1.0.0 b0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier row may have taken over 1.5.0 b2, so both products go back to 1.0.0 b0 first.
        studio->setVersion(Version(1, 0, 0, 0));
        desk->setVersion(Version(1, 0, 0, 0));
        writeFile(path, c.content);
        if (c.age != Age::Now) {
            // The times are whole seconds. A file stamped in the same second as the last pass may
            // have been written after it, so it must be read; one five seconds older is ignored.
            // The time is asked for in each row because earlier rows may have run passes.
            const time_t when = core->lastSyncTime() - (c.age == Age::Older ? 5 : 0);
            const utimbuf times{when, when};
            ASSERT_EQ(utime(path.c_str(), &times), 0);
        }
        const size_t before = passes();
        core->readIpcFile();
        EXPECT_EQ(passes() - before, c.passes);
        EXPECT_EQ(studio->version().toString(), c.studioAfter);
        EXPECT_EQ(desk->version().toString(), c.deskAfter);
    }

    // The writer never reads.
    core->setIpcWriter(true);
    // The same content made a reading engine run a pass above, so an unchanged count here comes
    // from the writer role alone.
    writeFile(path, changed);
    const size_t before = passes();
    core->readIpcFile();
    EXPECT_EQ(passes(), before);
}

// A status file that is no file, as a FIFO nobody writes to, is passed over: reading it would hold
// the watch, and the quit that waits for the watch, for good.
TEST_F(IpcReader, StatusFileThatIsNoFileIsPassedOver) {
    // Without this pass readIpcFile would return before looking at the file, and the test would
    // pass for the wrong reason.
    ASSERT_TRUE(core->doSync());
    const std::string path = core->ipcFilePath();
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    // A reader held in its open is let go by a writer that comes and goes.
    const fixtures::Watchdog watchdog(fixtures::kWaitLimit, [path] {
        // With O_NONBLOCK the open fails at once if nobody is reading the FIFO, so the watchdog
        // cannot get stuck itself. If a reader is waiting, the open and close give it an end of
        // file.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        }
    });
    const size_t before = passes();
    core->readIpcFile();
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(passes(), before);
}

TEST_F(IpcReader, WatchRunsUntilTheEngineGoes) {
    ASSERT_TRUE(core->doSync());
    writeFile(core->ipcFilePath(), "version;1\nstudio;1.5.0 b2;2.0.0 b0\n");
    core->startIpcWatch();
    try {
        core->startIpcWatch();
        ADD_FAILURE() << "a second watch started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Must be called once");
    }
    // The count includes the doSync above; the second pass is the one the watch starts on finding
    // 1.5.0 b2 in place of 1.0.0 b0.
    EXPECT_TRUE(waitSyncsFinished(recorder, 2));
    EXPECT_EQ(studio->version().toString(), "1.5.0 b2");

    // The watch sleeps between reads; the engine does not wait that out.
    const auto start = std::chrono::steady_clock::now();
    core.reset();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              2000);
    // Checked once the engine is gone, when no pass can be added: one changed file caused one
    // pass, however often the watch read it.
    EXPECT_EQ(passes(), 2u);
}

} // namespace
} // namespace zr::portal
