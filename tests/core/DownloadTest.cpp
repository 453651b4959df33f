#include "QueueSupport.h"

#include "core/Core.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/FakeTools.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "support/Md5.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <future>

extern char** environ;

namespace fs = boost::filesystem;

namespace zr::portal {
namespace {

using namespace testing;
using fixtures::PublishServer;

const std::string kBody = [] {
    std::string body(300 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 1024);
    }
    return body;
}();

using DownloadBench = EngineBench;

TEST(Download, FetchVerifyAndHandOver) {
    PublishServer server;
    server.setBody("/sized.pkg", kBody);
    PublishServer::Route chunked;
    chunked.body = kBody;
    chunked.chunked = true;
    server.setRoute("/chunked.pkg", chunked);

    enum Fractions { Full, Zero, Any };
    const std::string right = md5Hex(kBody);
    const struct {
        const char* what;
        std::string link;
        std::string md5;
        bool hasCloud;
        bool autoUpdate;
        std::vector<int> states; // without 7
        bool downloading;        // passes through 7
        Fractions fractions;
        int error;
        bool fileLeft;
        size_t installs;
    } rows[] = {
        {"with Content-Length",
         server.url("/sized.pkg"),
         right,
         true,
         false,
         {5, 12, 3},
         true,
         Full,
         0,
         true,
         0},
        {"without Content-Length",
         server.url("/chunked.pkg"),
         right,
         true,
         false,
         {5, 12, 3},
         true,
         Zero,
         0,
         true,
         0},
        {"404",
         server.url("/missing.pkg"),
         right,
         true,
         false,
         {5, 13},
         false,
         Any,
         CURLE_HTTP_RETURNED_ERROR,
         false,
         0},
        {"upper-case MD5",
         server.url("/sized.pkg"),
         boost::to_upper_copy(right),
         true,
         false,
         {5, 12, 13},
         true,
         Full,
         -11,
         true,
         0},
        // Once the transfer is complete the package is no longer taken for one being written.
        {"no MD5: not hashed",
         server.url("/sized.pkg"),
         "",
         true,
         false,
         {5, 12, 3},
         true,
         Full,
         0,
         true,
         0},
        {"link of another scheme",
         "file:///etc/hostname",
         "",
         true,
         false,
         {5, 13},
         false,
         Any,
         CURLE_UNSUPPORTED_PROTOCOL,
         false,
         0},
        {"no publish record", "", "", false, false, {5, 13}, false, Any, -1, false, 0},
        {"handed over to the update queue",
         server.url("/sized.pkg"),
         right,
         true,
         true,
         {5, 12, 6, 11, 3, 1},
         true,
         Full,
         0,
         true,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadBench bench;
        ProductPtr product = bench.add("P", row.link, row.md5);
        const std::string path = bench.core.localPath(product, true);
        if (!row.hasCloud) {
            product->setCloud(nullptr);
        }
        product->setAutoUpdate(row.autoUpdate);
        bench.core.requestDownload("P");
        ASSERT_TRUE(bench.settle(product));
        EXPECT_EQ(bench.recorder.states("P", Product::Downloading), row.states);
        if (row.downloading) {
            EXPECT_EQ(bench.recorder.count("P", Product::Downloading), 1u);
        }
        EXPECT_EQ(product->error(), row.error);
        EXPECT_EQ(fs::exists(path), row.fileLeft);
        if (row.fileLeft) {
            EXPECT_EQ(fixtures::readFile(path), kBody);
        }
        EXPECT_EQ(bench.proxy->installs().size(), row.installs);
        const std::vector<float> fractions = bench.recorder.fractions("P");
        if (row.fractions != Any) {
            ASSERT_FALSE(fractions.empty());
            EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
            EXPECT_EQ(fractions.back(), row.fractions == Full ? 1.0f : 0.0f);
            EXPECT_EQ(fractions.front() == fractions.back(), row.fractions == Zero);
        }
    }
}

TEST(Download, NoTransferWhenNothingIsNeeded) {
    PublishServer server;
    server.setBody("/p.pkg", kBody);
    const struct {
        const char* what;
        bool present;
        Version installed;
        const char* logLine;
        size_t installs;
    } rows[] = {
        {"verified package present", true, Version(1, 0, 0, 0),
         "Download skipping TRAVIK(P): Already exists", 1},
        {"already up to date", false, Version(2, 0, 0, 0),
         "Download skipping TRAVIK(P): Already up to date", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadBench bench;
        ProductPtr product = bench.add("P", server.url("/p.pkg"), md5Hex(kBody));
        product->setVersion(row.installed);
        product->setAutoUpdate(true);
        if (row.present) {
            fixtures::writeFile(bench.core.localPath(product, true), kBody);
        }
        bench.core.requestDownload("P");
        ASSERT_TRUE(waitUntil([&] { return bench.idle() && !product->isStatus(5); }));
        EXPECT_TRUE(bench.log.contains(row.logLine));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
        // Handed over either way; the update then installs or finds nothing newer.
        EXPECT_EQ(bench.recorder.count("P", Product::PendingUpdate), 1u);
        EXPECT_EQ(bench.proxy->installs().size(), row.installs);
    }
}

TEST(Download, LocalFailures) {
    PublishServer server;
    server.setBody("/p.pkg", kBody);
    {
        SCOPED_TRACE("a folder stands where the package goes");
        DownloadBench bench;
        ProductPtr product = bench.add("P", server.url("/p.pkg"), md5Hex(kBody));
        const std::string path = bench.core.localPath(product, true);
        fixtures::writeFile(path + "/inside", "x");
        bench.core.requestDownload("P");
        ASSERT_TRUE(bench.settle(product));
        EXPECT_EQ(bench.recorder.states("P"), (std::vector<int>{5, 12, 13}));
        EXPECT_EQ(product->error(), 100);
        EXPECT_EQ(Core::errorText(product->error()), "Unknown error");
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
    }
    {
        SCOPED_TRACE("the download folders cannot be made");
        DownloadBench bench;
        ProductPtr product = bench.add("P", server.url("/p.pkg"), "");
        fs::remove_all(bench.core.folder());
        fixtures::writeFile(bench.core.folder(), "not a folder");
        bench.core.requestDownload("P");
        EXPECT_EQ(bench.recorder.states("P"), (std::vector<int>{13}));
        EXPECT_EQ(product->error(), -11);
        EXPECT_FALSE(bench.core.hasPendingDownloads());
        EXPECT_TRUE(bench.log.contains("Failed to create required download directories"));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
    }
}

// Runs in a child process of its own mount namespace, where a tiny tmpfs stands over the
// download folder.
void fullDiskChild(const std::string& url) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    DownloadBench bench;
    ProductPtr product = bench.add("P", url, "");
    const std::string folder = bench.core.localPath(product, false);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct Unmount {
        std::string folder;
        ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    bench.core.requestDownload("P");
    ASSERT_TRUE(bench.settle(product));
    EXPECT_EQ(product->status(), Product::DownloadError);
    EXPECT_EQ(product->error(), CURLE_WRITE_ERROR);
    EXPECT_FALSE(bench.packageExists(product)) << "partial file left on the full disk";
}

TEST(Download, FullDiskFailsAndLeavesNothing) {
    static const char* kUrlVariable = "REDAZERA_TEST_FULL_DISK_URL";
    if (const char* url = getenv(kUrlVariable)) {
        fullDiskChild(url);
        return;
    }
    PublishServer server;
    server.setBody("/big.pkg", kBody + kBody);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kUrlVariable) + "=" + server.url("/big.pkg"));
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=Download.FullDiskFailsAndLeavesNothing";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
    EXPECT_GE(server.hits("/big.pkg"), 1u);
}

TEST(Download, CancelWhileRunningAndWhileQueued) {
    PublishServer server;
    PublishServer::Route stalled;
    stalled.body = kBody;
    stalled.stallAfter = 64 * 1024;
    server.setRoute("/A.pkg", stalled);
    server.setBody("/B.pkg", kBody);
    server.setBody("/C.pkg", kBody);
    DownloadBench bench;
    const std::string md5 = md5Hex(kBody);
    ProductPtr a = bench.add("A", server.url("/A.pkg"), md5);
    ProductPtr b = bench.add("B", server.url("/B.pkg"), md5);
    ProductPtr c = bench.add("C", server.url("/C.pkg"), md5);
    bench.core.requestDownload("A");
    bench.core.requestDownload("B");
    bench.core.requestDownload("C");
    ASSERT_TRUE(waitUntil([&] {
        const auto fractions = bench.recorder.fractions("A");
        return !fractions.empty() && fractions.back() > 0.1f;
    }));
    // Dropped by discovery while it waits: the removal completes once it leaves the queue.
    bench.core.removeProduct("C");
    EXPECT_TRUE(bench.core.findProduct("C"));
    bench.core.cancel("C");
    EXPECT_EQ(c->status(), Product::ReadyToDownload);
    EXPECT_FALSE(bench.core.findProduct("C"));
    bench.core.cancel("A");
    ASSERT_TRUE(bench.settle(b));
    EXPECT_EQ(b->status(), Product::ReadyToUpdate);
    ASSERT_TRUE(waitUntil([&] { return bench.idle(); }));
    EXPECT_EQ(a->status(), Product::ReadyToDownload);
    EXPECT_EQ(a->error(), 0) << "an aborted download keeps no error";
    EXPECT_FALSE(bench.packageExists(a)) << "partial file left";
    EXPECT_TRUE(bench.log.contains("Download failed for TRAVIK A: 42"));
    EXPECT_EQ(server.hits("/C.pkg"), 0u);
    EXPECT_EQ(c->status(), Product::ReadyToDownload);
    server.release();
}

// Discovery may drop a product while it downloads: it stays until the queues are done with it.
TEST(Download, RemovalWaitsForTheQueues) {
    for (bool handOver : {false, true}) {
        SCOPED_TRACE(handOver ? "handed over to the update queue" : "download only");
        PublishServer server;
        PublishServer::Route stalled;
        stalled.body = kBody;
        stalled.stallAfter = 1024;
        server.setRoute("/P.pkg", stalled);
        DownloadBench bench;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        bench.proxy->setInstallResult([opened](const fixtures::FakeProxy::Install&) {
            opened.wait();
            return 0;
        });
        ProductPtr product = bench.add("P", server.url("/P.pkg"), md5Hex(kBody));
        product->setAutoUpdate(handOver);
        bench.core.requestDownload("P");
        ASSERT_TRUE(waitUntil([&] { return product->isStatus(Product::Downloading); }));
        bench.core.removeProduct("P");
        EXPECT_TRUE(bench.core.findProduct("P"));
        EXPECT_TRUE(bench.recorder.removed().empty());
        server.release();
        if (handOver) {
            ASSERT_TRUE(waitUntil([&] { return product->isStatus(Product::SoftwareUpdating); }));
            EXPECT_TRUE(bench.core.findProduct("P"));
            EXPECT_TRUE(bench.recorder.removed().empty());
        }
        gate.set_value();
        ASSERT_TRUE(waitUntil([&] { return !bench.core.findProduct("P"); }));
        EXPECT_EQ(bench.recorder.removed(), std::vector<std::string>{"P"});
        EXPECT_EQ(bench.proxy->installs().size(), handOver ? 1u : 0u);
    }
}

TEST(Download, TlsVerificationStaysOn) {
    PublishServer server(PublishServer::Scheme::Https);
    server.setBody("/p.pkg", kBody);
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "authority trusted" : "authority unknown");
        std::unique_ptr<fixtures::ScopedEnv> authority;
        if (trusted) {
            authority =
                std::make_unique<fixtures::ScopedEnv>("REDAZERA_CA_BUNDLE", server.caFile());
        }
        DownloadBench bench;
        ProductPtr product = bench.add("P", server.url("/p.pkg"), md5Hex(kBody));
        bench.core.requestDownload("P");
        ASSERT_TRUE(bench.settle(product));
        EXPECT_EQ(product->status(), trusted ? Product::ReadyToUpdate : Product::DownloadError);
        EXPECT_EQ(product->error(), trusted ? 0 : CURLE_PEER_FAILED_VERIFICATION);
    }
}

TEST(Download, LicenceText) {
    PublishServer server;
    server.setBody("/licence.txt", "Terms & conditions");
    const struct {
        const char* what;
        bool hasCloud;
        std::string link;
        bool fetched;
        std::string text;
    } rows[] = {
        {"fetched", true, server.url("/licence.txt"), true, "before:Terms & conditions"},
        {"404", true, server.url("/none.txt"), false, "before:"},
        {"no link", true, "", false, "before:"},
        {"no publish record", false, "", false, "before:"},
        {"another scheme", true, "file:///etc/hostname", false, "before:"},
    };
    fixtures::TempHome home;
    Core core;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto product = std::make_shared<Product>(id::TRAVIK, "P", "", Version());
        if (row.hasCloud) {
            product->setCloud(cloudRecord(Version(2, 0, 0, 0), "p.pkg", "", "", row.link));
        }
        std::string text = "before:";
        EXPECT_EQ(core.fetchLicenseText(product, &text), row.fetched);
        EXPECT_EQ(text, row.text);
    }
}

// Once the engine shuts down, a download that finishes starts no upload: the product is
// evaluated instead of being handed over.
TEST(Download, FinishedDownloadStartsNoUploadDuringShutDown) {
    fixtures::TempHome home;
    fixtures::FakeDevice device;
    PublishServer server;
    server.setBody("/fw.bin", kBody);
    StateRecorder recorder;
    auto core = std::make_unique<Core>();
    core->addListener(&recorder);
    ASSERT_TRUE(core->addProduct(id::VANTO_III_FIRMWARE, "Stage", device.address().c_str(),
                                 Version(1, 0, 0, 0)));
    ProductPtr product = core->findProduct("Stage");
    product->setCloud(
        cloudRecord(Version(2, 0, 0, 0), "fw.bin", md5Hex(kBody), server.url("/fw.bin")));
    product->setAutoUpdate(true);
    recorder.watch(product);
    std::atomic<bool> verifying{false};
    Core* engine = core.get();
    recorder.onChange([&](const ProductPtr&, int state) {
        if (state == Product::VerifyingMd5) {
            verifying = true;
            waitUntil([engine] { return engine->isStopping(); }, 10s);
        }
    });
    core->requestDownload("Stage");
    ASSERT_TRUE(waitUntil([&] { return verifying.load(); }));
    core.reset();
    EXPECT_EQ(device.requests().count(fixtures::requestTo("POST", "/commands/upload")), 0u);
    EXPECT_EQ(recorder.count("Stage", Product::PendingUpdate), 0u);
    EXPECT_EQ(product->status(), Product::ReadyToUpdate);
}

} // namespace
} // namespace zr::portal
