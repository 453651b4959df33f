#include "QueueSupport.h"

#include "AgeingClock.h"
#include "PackageDigests.h"
#include "core/Core.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/FakeTools.h"
#include "fixtures/FileCallFaults.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "support/BackgroundMd5.h"
#include "support/FileIo.h"
#include "support/Md5.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <future>
#include <optional>

namespace fs = boost::filesystem;

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using fixtures::cloudRecord;
using fixtures::EngineRecorder;
using fixtures::PublishServer;
using fixtures::waitUntil;
using S = Product;

const std::string kBody = [] {
    std::string body(300 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 1024);
    }
    return body;
}();

using DownloadRig = fixtures::EngineRig;

// What a sync does: a fresh publish record, whose MD5 is not yet taken for verified.
void republish(const ProductPtr& product) {
    const Product::CloudPtr old = product->cloud();
    product->setCloud(cloudRecord(old->version, old->packageFile, old->md5, old->link));
}

// Sets a file's modification time to the nanosecond.
void setModified(const std::string& path, const timespec& modified) {
    const timespec times[2] = {{0, UTIME_OMIT}, modified};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
}

// Flips the bits of the file's first byte in place.
void flipFirstByte(const std::string& path) {
    std::string content = fixtures::readFile(path);
    ASSERT_FALSE(content.empty());
    const char flipped = static_cast<char>(~content[0]);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, &flipped, 1, 0), 1);
    close(fd);
}

// Product "P", its package (kBody) already in the download folder.
ProductPtr addWithPackage(DownloadRig& rig) {
    ProductPtr product = rig.add("P", "", md5Hex(kBody));
    fixtures::writeFile(rig.core.localPath(product, true), kBody);
    return product;
}

// The names of the entries of folder, sorted.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
        std::vector<int> states; // without Downloading
        bool downloading;        // passes through Downloading
        Fractions fractions;
        int error;
        bool fileLeft;
        size_t installs;
    } rows[] = {
        // clang-format off
        {"with Content-Length", server.url("/sized.pkg"), right, true, false,
         {S::PendingDownload, S::VerifyingMd5, S::ReadyToUpdate}, true, Full, 0, true, 0},
        {"without Content-Length", server.url("/chunked.pkg"), right, true, false,
         {S::PendingDownload, S::VerifyingMd5, S::ReadyToUpdate}, true, Zero, 0, true, 0},
        {"404", server.url("/missing.pkg"), right, true, false,
         {S::PendingDownload, S::DownloadError}, false, Any, CURLE_HTTP_RETURNED_ERROR, false, 0},
        {"upper-case MD5", server.url("/sized.pkg"), boost::to_upper_copy(right), true, false,
         {S::PendingDownload, S::VerifyingMd5, S::DownloadError}, true, Full, S::ErrorIntegrity,
         true, 0},
        // Once the transfer is complete the package is no longer taken for one being written.
        {"no MD5: not hashed", server.url("/sized.pkg"), "", true, false,
         {S::PendingDownload, S::VerifyingMd5, S::ReadyToUpdate}, true, Full, 0, true, 0},
        {"link of another scheme", "file:///etc/hostname", "", true, false,
         {S::PendingDownload, S::DownloadError}, false, Any, CURLE_UNSUPPORTED_PROTOCOL, false, 0},
        {"no publish record", "", "", false, false,
         {S::PendingDownload, S::DownloadError}, false, Any, S::ErrorNothingToDownload, false, 0},
        {"handed over to the update queue", server.url("/sized.pkg"), right, true, true,
         {S::PendingDownload, S::VerifyingMd5, S::PendingUpdate, S::SoftwareUpdating,
          S::ReadyToUpdate, S::UpToDate},
         true, Full, 0, true, 1},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = rig.add("P", row.link, row.md5);
        const std::string path = rig.core.localPath(product, true);
        if (!row.hasCloud) {
            product->setCloud(nullptr);
        }
        product->setAutoUpdate(row.autoUpdate);
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(rig.recorder.states("P", Product::Downloading), row.states);
        if (row.downloading) {
            EXPECT_EQ(rig.recorder.count("P", Product::Downloading), 1u);
        }
        EXPECT_EQ(product->error(), row.error);
        EXPECT_EQ(fs::exists(path), row.fileLeft);
        if (row.fileLeft) {
            EXPECT_EQ(fixtures::readFile(path), kBody);
        }
        EXPECT_EQ(rig.proxy->installs().size(), row.installs);
        const std::vector<float> fractions = rig.recorder.fractions("P");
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
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), md5Hex(kBody));
        product->setVersion(row.installed);
        product->setAutoUpdate(true);
        if (row.present) {
            fixtures::writeFile(rig.core.localPath(product, true), kBody);
        }
        rig.core.requestDownload("P");
        ASSERT_TRUE(
            waitUntil([&] { return rig.idle() && !product->isStatus(Product::PendingDownload); }));
        EXPECT_TRUE(rig.log.contains(row.logLine));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
        // Handed over either way; the update then installs or finds nothing newer.
        EXPECT_EQ(rig.recorder.count("P", Product::PendingUpdate), 1u);
        EXPECT_EQ(rig.proxy->installs().size(), row.installs);
    }
}

TEST(Download, LocalFailures) {
    PublishServer server;
    server.setBody("/p.pkg", kBody);
    {
        SCOPED_TRACE("a folder stands where the package goes");
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), md5Hex(kBody));
        const std::string path = rig.core.localPath(product, true);
        fixtures::writeFile(path + "/inside", "x");
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(rig.recorder.states("P"),
                  (std::vector<int>{S::PendingDownload, S::VerifyingMd5, S::DownloadError}));
        EXPECT_EQ(product->error(), S::ErrorCannotOpenPackage);
        EXPECT_EQ(Core::errorText(product->error()), "Unknown error");
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
    }
    {
        SCOPED_TRACE("the download folders cannot be made");
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), "");
        fs::remove_all(rig.core.folder());
        fixtures::writeFile(rig.core.folder(), "not a folder");
        rig.core.requestDownload("P");
        EXPECT_EQ(rig.recorder.states("P"), (std::vector<int>{S::DownloadError}));
        EXPECT_EQ(product->error(), S::ErrorIntegrity);
        EXPECT_FALSE(rig.core.hasPendingDownloads());
        EXPECT_TRUE(rig.log.contains("Failed to create required download directories"));
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
    }
}

// What stands where the package goes may be no file: a FIFO with nobody at its other end, a device
// that never ends or one that keeps nothing. Neither a pass's check nor a download waits on it,
// and nothing written to it is taken for the package.
TEST(Download, PackageThatIsNoFileIsNeitherWaitedOnNorTakenForOne) {
    PublishServer server;
    server.setBody("/p.pkg", kBody);
    const auto linkTo = [](const char* target) {
        return [target](const std::string& path) { fs::create_symlink(target, path); };
    };
    const struct {
        const char* what;
        std::function<void(const std::string& path)> make;
        int error;
        size_t fetches;
    } rows[] = {
        {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); },
         S::ErrorCannotOpenPackage, 0},
        {"a link to a device that never ends", linkTo("/dev/zero"), S::ErrorIntegrity, 1},
        {"a link to a device that keeps nothing", linkTo("/dev/null"), S::ErrorIntegrity, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), md5Hex(kBody));
        product->setAutoUpdate(true);
        const std::string path = rig.core.localPath(product, true);
        row.make(path);
        const fs::file_type standing = fs::symlink_status(path).type();
        const size_t before = server.hits("/p.pkg");
        const fixtures::Watchdog watchdog(
            fixtures::kWaitLimit, fixtures::abortAsHung("a check or a download of the package"));
        rig.core.setProductStatus(product, Product::Evaluate);
        EXPECT_EQ(rig.recorder.states("P"),
                  (std::vector<int>{S::VerifyingMd5, S::ReadyToDownload}));
        rig.recorder.clear();
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(product->status(), S::DownloadError);
        EXPECT_EQ(product->error(), row.error);
        EXPECT_EQ(server.hits("/p.pkg") - before, row.fetches);
        EXPECT_EQ(rig.recorder.count("P", S::PendingUpdate), 0u);
        EXPECT_TRUE(rig.proxy->installs().empty());
        EXPECT_EQ(fs::symlink_status(path).type(), standing);
    }
}

// The process's working folder is a folder of the test's own while this lives.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::string& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedWorkingFolder() { fs::current_path(previous_); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    fs::path previous_;
};

// A package name from the publish configuration that would lead out of the download folder, or
// names no file in it, fails the download before anything is fetched or written anywhere.
TEST(Download, PackageNameThatIsNoBareFileNameFetchesNothing) {
    PublishServer server;
    server.setBody("/p.pkg", kBody);
    fixtures::TempFolder working;
    const ScopedWorkingFolder inWorking(working.path());
    for (const char* packageFile : {"../x", "a/b", "..", ".", "", "a\\b"}) {
        SCOPED_TRACE(std::string("package name \"") + packageFile + "\"");
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), md5Hex(kBody));
        product->setCloud(
            cloudRecord(Version(2, 0, 0, 0), packageFile, md5Hex(kBody), server.url("/p.pkg")));
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(rig.recorder.states("P"),
                  (std::vector<int>{S::PendingDownload, S::DownloadError}));
        EXPECT_EQ(product->error(), S::ErrorCannotOpenPackage);
        EXPECT_EQ(server.hits("/p.pkg"), 0u);
        EXPECT_EQ(entriesOf(working.path()), std::vector<std::string>{});
        EXPECT_EQ(entriesOf(rig.core.folder()), (std::vector<std::string>{"Firmware", "Software"}));
        EXPECT_EQ(entriesOf(rig.core.localPath(product, false)), std::vector<std::string>{});
    }
}

// Runs in a child process of its own mount namespace, where a tiny tmpfs stands over the
// download folder.
void fullDiskChild(const std::string& url) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    DownloadRig rig;
    // Not hashed (no MD5 to check), and hashed as it is written.
    ProductPtr unhashed = rig.add("P", url, "");
    ProductPtr hashed = rig.add("Q", url, md5Hex("something else"));
    const std::string folder = rig.core.localPath(unhashed, false);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct Unmount {
        std::string folder;
        ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};
    for (const ProductPtr& product : {unhashed, hashed}) {
        SCOPED_TRACE(product->name());
        rig.core.requestDownload(product->name());
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(product->status(), Product::DownloadError);
        EXPECT_EQ(product->error(), CURLE_WRITE_ERROR);
        EXPECT_FALSE(rig.packageExists(product)) << "partial file left on the full disk";
        EXPECT_TRUE(entriesOf(folder).empty()) << "unfinished file left on the full disk";
    }
}

TEST(Download, FullDiskFailsAndLeavesNothing) {
    static const char* kUrlVariable = "REDAZERA_TEST_FULL_DISK_URL";
    if (const char* url = getenv(kUrlVariable)) {
        fullDiskChild(url);
        return;
    }
    PublishServer server;
    server.setBody("/big.pkg", kBody + kBody);
    // The child's output joins this one's, so its failures show here.
    fixtures::ChildProcess child(
        {"/proc/self/exe", "--gtest_filter=Download.FullDiskFailsAndLeavesNothing"},
        fixtures::ChildProcess::kInheritOutput,
        {std::string(kUrlVariable) + "=" + server.url("/big.pkg")});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 0) << "the child's failures are printed above (-1: ended by a signal)";
    EXPECT_GE(server.hits("/big.pkg"), 2u);
}

// The package, held up part of the way.
PublishServer::Route stalledAfter64KiB() {
    PublishServer::Route stalled;
    stalled.body = kBody;
    stalled.stallAfter = 64 * 1024;
    return stalled;
}

// Until its transfer has completed, a package stands under no name: another product of the same
// package evaluated meanwhile still has it to download, and the folders' ageing (as every request
// runs it) leaves the unfinished file of a live download alone.
TEST(Download, UnfinishedPackageIsNoPackage) {
    for (bool withMd5 : {false, true}) {
        SCOPED_TRACE(withMd5 ? "with MD5" : "no MD5");
        PublishServer server;
        server.setRoute("/shared.pkg", stalledAfter64KiB());
        DownloadRig rig;
        const std::string md5 = withMd5 ? md5Hex(kBody) : "";
        ProductPtr fetching = rig.add("A", server.url("/shared.pkg"), md5);
        ProductPtr sameType = rig.add("B", server.url("/shared.pkg"), md5);
        for (const ProductPtr& product : {fetching, sameType}) {
            product->setCloud(
                cloudRecord(Version(2, 0, 0, 0), "shared.pkg", md5, server.url("/shared.pkg")));
        }
        const std::string folder = rig.core.localPath(fetching, false);
        rig.core.requestDownload("A");
        ASSERT_TRUE(waitUntil([&] {
            const auto fractions = rig.recorder.fractions("A");
            return !fractions.empty() && fractions.back() > 0.1f;
        }));
        rig.core.setProductStatus(sameType, Product::Evaluate);
        EXPECT_EQ(sameType->status(), Product::ReadyToDownload);
        EXPECT_TRUE(rig.core.ensureDownloadFolders());
        server.release();
        ASSERT_TRUE(rig.settle(fetching));
        EXPECT_EQ(fetching->status(), Product::ReadyToUpdate);
        EXPECT_EQ(fixtures::readFile(rig.core.localPath(fetching, true)), kBody);
        rig.core.setProductStatus(sameType, Product::Evaluate);
        EXPECT_EQ(sameType->status(), Product::ReadyToUpdate);
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"shared.pkg"});
    }
}

// On a file system that refuses locks a download writes its unfinished file unlocked, and the
// ageing that every request runs leaves it alone while it is written; a file held by another on
// every attempt (the ageing's, about to go) is no package to write, and none of them stays.
TEST(Download, FolderWithoutLocks) {
    const struct {
        const char* what;
        int error;
        int state;
    } rows[] = {
        {"no lock manager", ENOLCK, S::ReadyToUpdate},
        {"locks not supported", EOPNOTSUPP, S::ReadyToUpdate},
        {"no such call", ENOSYS, S::ReadyToUpdate},
        {"held by another on every attempt", EWOULDBLOCK, S::DownloadError},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        PublishServer server;
        server.setRoute("/P.pkg", stalledAfter64KiB());
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(kBody));
        const std::string folder = rig.core.localPath(product, false);
        fixtures::ScopedFileCallFailure noLocks(fixtures::FileCall::Flock, row.error);
        rig.core.requestDownload("P");
        if (row.state == S::ReadyToUpdate) {
            // Under way, or failed already.
            ASSERT_TRUE(waitUntil([&] {
                const auto fractions = rig.recorder.fractions("P");
                return (!fractions.empty() && fractions.back() > 0.1f) || rig.idle();
            }));
            EXPECT_TRUE(rig.core.ensureDownloadFolders());
            server.release();
        }
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(product->status(), row.state);
        if (row.state == S::ReadyToUpdate) {
            EXPECT_TRUE(fixtures::readFile(rig.core.localPath(product, true)) == kBody);
            EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"P.pkg"});
        } else {
            EXPECT_EQ(product->error(), S::ErrorCannotOpenPackage);
            EXPECT_TRUE(entriesOf(folder).empty()) << "unfinished files left";
            EXPECT_EQ(server.hits("/P.pkg"), 0u);
        }
    }
}

// A large package goes to the disk while it comes in. Where that is not to be had, the final
// fsync does it all; a write-back that fails fails the download, since the error it reports may
// never be reported again.
TEST(Download, WriteBackWhileDownloading) {
    std::string large(17 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 13 + i / 65537);
    }
    PublishServer server;
    server.setBody("/P.pkg", large);
    using fixtures::FileCall;
    const struct {
        const char* what;
        FileCall call;
        int error; // 0: the call works
        int state;
        int result;
    } rows[] = {
        {"written back as it comes", FileCall::SyncFileRange, 0, S::ReadyToUpdate, 0},
        {"no such call", FileCall::SyncFileRange, ENOSYS, S::ReadyToUpdate, 0},
        {"not for this file", FileCall::SyncFileRange, EINVAL, S::ReadyToUpdate, 0},
        {"the disk fails", FileCall::SyncFileRangeWait, EIO, S::DownloadError, CURLE_WRITE_ERROR},
        // A network or user-space file system's own code for a write it could not make: only the
        // wait reports it, so it is no sign that the call is missing.
        {"the file system fails with its own code", FileCall::SyncFileRangeWait, EINVAL,
         S::DownloadError, CURLE_WRITE_ERROR},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(large));
        std::optional<fixtures::ScopedFileCallFailure> failing;
        if (row.error != 0) {
            failing.emplace(row.call, row.error);
        }
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(product->status(), row.state);
        EXPECT_EQ(product->error(), row.result);
        const std::vector<std::string> left = entriesOf(rig.core.localPath(product, false));
        if (row.state == S::ReadyToUpdate) {
            EXPECT_EQ(left, std::vector<std::string>{"P.pkg"});
            EXPECT_EQ(fileMd5(rig.core.localPath(product, true)), md5Hex(large));
        } else {
            EXPECT_TRUE(left.empty()) << "unfinished file left";
        }
    }
}

// The child of the test below: a download in the parent's HOME, killed half-way by the parent.
void killedDownloadChild(const std::string& url) {
    Core core;
    ASSERT_TRUE(core.addProduct(id::TRAVIK, "P", "", Version(1, 0, 0, 0)));
    // No MD5: nothing but the file's presence would tell an unfinished package.
    core.findProduct("P")->setCloud(cloudRecord(Version(2, 0, 0, 0), "P.pkg", "", url));
    core.requestDownload("P");
    waitUntil([&] { return !core.hasPendingDownloads(); }, 60s);
}

// A process that dies mid-download (killed, or the power lost) leaves nothing under the package's
// name, and the next start clears its unfinished file away.
TEST(Download, KilledDownloadLeavesNoPackage) {
    static const char* kUrlVariable = "REDAZERA_TEST_KILLED_DOWNLOAD_URL";
    if (const char* url = getenv(kUrlVariable)) {
        killedDownloadChild(url);
        return;
    }
    PublishServer server;
    server.setRoute("/P.pkg", stalledAfter64KiB());
    fixtures::TempHome home;
    const std::string folder = home.path() + "/Library/Application Support/REDazera/Software";
    auto written = [&folder] {
        boost::system::error_code ec;
        uintmax_t bytes = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const uintmax_t size = fs::file_size(it->path(), ec);
            bytes += ec ? 0 : size;
        }
        return bytes;
    };
    {
        fixtures::ChildProcess child(
            {"/proc/self/exe", "--gtest_filter=Download.KilledDownloadLeavesNoPackage"},
            fixtures::ChildProcess::kInheritOutput,
            {std::string(kUrlVariable) + "=" + server.url("/P.pkg")});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(waitUntil([&] { return written() >= 32 * 1024; }));
        ASSERT_TRUE(child.signal(SIGKILL));
        EXPECT_EQ(child.wait(), -1);
    }
    EXPECT_FALSE(fs::exists(folder + "/P.pkg"));
    EXPECT_GT(written(), 0u) << "the unfinished file is the dead process's to leave";

    Core restarted;
    EXPECT_TRUE(entriesOf(folder).empty());
    ASSERT_TRUE(restarted.addProduct(id::TRAVIK, "P", "", Version(1, 0, 0, 0)));
    ProductPtr product = restarted.findProduct("P");
    product->setCloud(cloudRecord(Version(2, 0, 0, 0), "P.pkg", "", server.url("/P.pkg")));
    restarted.setProductStatus(product, Product::Evaluate);
    EXPECT_EQ(product->status(), Product::ReadyToDownload);
    server.release();
}

// A record's verified mark is the checked file's: once that file is gone (removed, aged out) or
// written over, the record's next download is checked again, so a package damaged on the way
// never passes for verified.
TEST(Download, VerifiedMarkBelongsToTheCheckedFile) {
    std::string damaged = kBody;
    damaged[1000] = static_cast<char>(~damaged[1000]);
    PublishServer server;
    server.setBody("/P.pkg", damaged);
    const auto unchanged = [](const std::string&) {};
    const struct {
        const char* what;
        std::function<void(const std::string& path)> change;
        long agedFor; // seconds the folders' ageing is ahead of the clock
        size_t downloads;
        int state;
        int error;
    } rows[] = {
        {"unchanged", unchanged, 0, 0, S::ReadyToUpdate, 0},
        {"removed", [](const std::string& path) { fs::remove(path); }, 0, 1, S::DownloadError,
         S::ErrorIntegrity},
        {"aged out", unchanged, 604800 + 60, 1, S::DownloadError, S::ErrorIntegrity},
        {"written over",
         [](const std::string& path) { fixtures::writeFile(path, kBody.substr(0, 1000)); }, 0, 1,
         S::DownloadError, S::ErrorIntegrity},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(kBody));
        const std::string path = rig.core.localPath(product, true);
        fixtures::writeFile(path, kBody);
        rig.core.setProductStatus(product, Product::Evaluate);
        ASSERT_EQ(product->status(), Product::ReadyToUpdate);
        row.change(path);
        std::optional<ScopedAgeingTime> later;
        if (row.agedFor > 0) {
            later.emplace(time(nullptr) + row.agedFor);
        }
        const size_t before = server.hits("/P.pkg");
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(server.hits("/P.pkg") - before, row.downloads);
        EXPECT_EQ(product->status(), row.state);
        EXPECT_EQ(product->error(), row.error);
    }
}

TEST(Download, CancelWhileRunningAndWhileQueued) {
    PublishServer server;
    PublishServer::Route stalled;
    stalled.body = kBody;
    stalled.stallAfter = 64 * 1024;
    server.setRoute("/A.pkg", stalled);
    server.setBody("/B.pkg", kBody);
    server.setBody("/C.pkg", kBody);
    DownloadRig rig;
    const std::string md5 = md5Hex(kBody);
    ProductPtr a = rig.add("A", server.url("/A.pkg"), md5);
    ProductPtr b = rig.add("B", server.url("/B.pkg"), md5);
    ProductPtr c = rig.add("C", server.url("/C.pkg"), md5);
    rig.core.requestDownload("A");
    rig.core.requestDownload("B");
    rig.core.requestDownload("C");
    ASSERT_TRUE(waitUntil([&] {
        const auto fractions = rig.recorder.fractions("A");
        return !fractions.empty() && fractions.back() > 0.1f;
    }));
    // Dropped by discovery while it waits: the removal completes once it leaves the queue.
    rig.core.removeProduct("C");
    EXPECT_TRUE(rig.core.findProduct("C"));
    rig.core.cancel("C");
    EXPECT_EQ(c->status(), Product::ReadyToDownload);
    EXPECT_FALSE(rig.core.findProduct("C"));
    rig.core.cancel("A");
    ASSERT_TRUE(rig.settle(b));
    EXPECT_EQ(b->status(), Product::ReadyToUpdate);
    ASSERT_TRUE(waitUntil([&] { return rig.idle(); }));
    EXPECT_EQ(a->status(), Product::ReadyToDownload);
    EXPECT_EQ(a->error(), 0) << "an aborted download keeps no error";
    EXPECT_FALSE(rig.packageExists(a)) << "partial file left";
    EXPECT_EQ(entriesOf(rig.core.localPath(a, false)), std::vector<std::string>{"B.pkg"})
        << "unfinished file left";
    EXPECT_TRUE(rig.log.contains("Download failed for TRAVIK A: 42"));
    EXPECT_EQ(server.hits("/C.pkg"), 0u);
    EXPECT_EQ(c->status(), Product::ReadyToDownload);
    server.release();
}

// A finished download that goes on to its update is in the update queue by the time its
// "Pending Update" is told. A "Cancel" that comes while the download worker still holds it, as it
// is verified or as that state is told, takes it out of both queues: nothing of it is installed.
TEST(Download, CancelBeforeTheDownloadWorkerLetsGoStopsTheUpdate) {
    const struct {
        const char* what;
        int cancelledAt;
    } rows[] = {
        {"as it is verified", Product::VerifyingMd5},
        {"as its update is pending", Product::PendingUpdate},
    };
    PublishServer server;
    server.setBody("/P.pkg", kBody);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        std::atomic<bool> installerMayEnd{false};
        rig.proxy->setInstallResult([&](const fixtures::FakeProxy::Install&) {
            waitUntil([&] { return installerMayEnd.load(); });
            return 0;
        });
        // The update worker is busy with another product, so the handed-over one waits its turn.
        ProductPtr ahead = rig.add("Ahead", server.url("/Ahead.pkg"), md5Hex(kBody));
        fixtures::writeFile(rig.core.localPath(ahead, true), kBody);
        rig.core.setProductStatus(ahead, Product::Evaluate);
        ASSERT_EQ(ahead->status(), Product::ReadyToUpdate);
        rig.core.requestUpdate(ahead);
        ASSERT_TRUE(waitUntil([&] { return rig.proxy->installs().size() == 1; }));

        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(kBody));
        product->setAutoUpdate(true);
        std::atomic<bool> told{false};
        std::atomic<bool> queuedWhenTold{false};
        // On the download worker, which still holds the product.
        rig.recorder.onStatusChanged([&](const ProductPtr& changed, int state) {
            if (changed != product || state != row.cancelledAt || told) {
                return;
            }
            if (state == Product::PendingUpdate) {
                // Told under both queues' locks, which this thread holds already.
                queuedWhenTold = rig.core.updateQueue().find("P") != nullptr;
                told = true;
                rig.core.cancel("P");
                return;
            }
            told = true;
            // Told without a queue's lock: the worker waits here for the cancel below.
            waitUntil([&] { return rig.core.downloadQueue().size() == 0; });
        });
        rig.core.requestDownload("P");
        ASSERT_TRUE(waitUntil([&] { return told.load(); }));
        if (row.cancelledAt != Product::PendingUpdate) {
            rig.core.cancel("P"); // the row's "Cancel" link
        }
        ASSERT_TRUE(waitUntil([&] { return !rig.core.hasPendingDownloads(); }));
        rig.recorder.onStatusChanged(nullptr);
        if (row.cancelledAt == Product::PendingUpdate) {
            EXPECT_TRUE(queuedWhenTold.load());
        }
        EXPECT_FALSE(rig.core.updateQueue().find("P"));
        installerMayEnd = true;
        ASSERT_TRUE(waitUntil([&] { return rig.idle(); }));
        EXPECT_EQ(rig.proxy->installs().size(), 1u) << "a cancelled update was installed";
        EXPECT_EQ(product->status(), Product::ReadyToUpdate);
    }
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
        DownloadRig rig;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        rig.proxy->setInstallResult([opened](const fixtures::FakeProxy::Install&) {
            opened.wait();
            return 0;
        });
        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(kBody));
        product->setAutoUpdate(handOver);
        rig.core.requestDownload("P");
        ASSERT_TRUE(waitUntil([&] { return product->isStatus(Product::Downloading); }));
        rig.core.removeProduct("P");
        EXPECT_TRUE(rig.core.findProduct("P"));
        EXPECT_TRUE(rig.recorder.names(EngineRecorder::Kind::ProductRemoved).empty());
        server.release();
        if (handOver) {
            ASSERT_TRUE(waitUntil([&] { return product->isStatus(Product::SoftwareUpdating); }));
            EXPECT_TRUE(rig.core.findProduct("P"));
            EXPECT_TRUE(rig.recorder.names(EngineRecorder::Kind::ProductRemoved).empty());
        }
        gate.set_value();
        ASSERT_TRUE(waitUntil([&] { return !rig.core.findProduct("P"); }));
        EXPECT_EQ(rig.recorder.names(EngineRecorder::Kind::ProductRemoved),
                  std::vector<std::string>{"P"});
        EXPECT_EQ(rig.proxy->installs().size(), handOver ? 1u : 0u);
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
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/p.pkg"), md5Hex(kBody));
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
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

TEST(Download, DigestTakenWhileDownloadingIsTheFilesMd5) {
    PublishServer server;
    fixtures::TempHome home;
    // Around MD5's 64-byte block, libcurl's largest write, the hashing block, and past every
    // hashing block at once; the empty package too.
    constexpr size_t kChunk = CURL_MAX_WRITE_SIZE;
    constexpr size_t kBlock = BackgroundMd5::kBlockBytes;
    // clang-format off
    const size_t sizes[] = {0, 63, 64, 65, kChunk - 1, kChunk, kChunk + 1, kBlock - 1, kBlock,
                            kBlock + 1, BackgroundMd5::kBlocks * kBlock + 5};
    // clang-format on
    const std::string path = home.file("p.pkg");
    for (size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string body(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            body[i] = static_cast<char>(i * 31 + i / 4099);
        }
        server.setBody("/p.pkg", body);
        PackageDigest digest;
        ASSERT_EQ(Core::downloadFile(nullptr, server.url("/p.pkg").c_str(), path.c_str(), nullptr,
                                     &digest),
                  CURLE_OK);
        EXPECT_EQ(digest.md5, fileMd5(path));
        EXPECT_EQ(digest.md5, md5Hex(body));
        EXPECT_EQ(std::optional<zr::FileIdentity>(digest.identity), zr::fileIdentity(path));
    }
    {
        SCOPED_TRACE("an empty package through the engine");
        server.setBody("/empty.pkg", "");
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/empty.pkg"), md5Hex(""));
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        EXPECT_EQ(product->status(), Product::ReadyToUpdate);
        EXPECT_EQ(rig.recorder.count("P", Product::VerifyingMd5), 1u);
    }
}

// A check after the download uses the digest taken while downloading only while the file on disk
// is still the one written; any other file is hashed and fails the check when it differs.
TEST(Download, PackageChangedSinceItsDownloadIsHashedAgain) {
    PublishServer server;
    server.setBody("/P.pkg", kBody);
    using Change = std::function<void(const std::string& path, const struct stat& downloaded)>;
    const struct {
        const char* what;
        Change change;
        bool accepted;
    } rows[] = {
        {"untouched", [](const std::string&, const struct stat&) {}, true},
        {"one byte flipped, its time put back",
         [](const std::string& path, const struct stat& downloaded) {
             flipFirstByte(path);
             setModified(path, downloaded.st_mtim);
         },
         false},
        {"one byte flipped, a new modification time",
         [](const std::string& path, const struct stat& downloaded) {
             flipFirstByte(path);
             setModified(path, {downloaded.st_mtim.tv_sec + 1, downloaded.st_mtim.tv_nsec});
         },
         false},
        {"replaced by another file of the same size and time",
         [](const std::string& path, const struct stat& downloaded) {
             const std::string other = path + ".new";
             fixtures::writeFile(other, std::string(kBody.size(), 'x'));
             setModified(other, downloaded.st_mtim);
             ASSERT_EQ(rename(other.c_str(), path.c_str()), 0) << strerror(errno);
         },
         false},
        {"truncated, its time put back",
         [](const std::string& path, const struct stat& downloaded) {
             ASSERT_EQ(truncate(path.c_str(), downloaded.st_size - 1), 0) << strerror(errno);
             setModified(path, downloaded.st_mtim);
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = rig.add("P", server.url("/P.pkg"), md5Hex(kBody));
        rig.core.requestDownload("P");
        ASSERT_TRUE(rig.settle(product));
        ASSERT_EQ(product->status(), Product::ReadyToUpdate);
        const std::string path = rig.core.localPath(product, true);
        struct stat downloaded;
        ASSERT_EQ(stat(path.c_str(), &downloaded), 0);
        row.change(path, downloaded);
        republish(product);
        rig.recorder.clear();
        rig.core.setProductStatus(product, Product::Evaluate);
        // Answered from the digest, the product stays as it was; read again, it shows it.
        const std::vector<int> states =
            row.accepted ? std::vector<int>{}
                         : std::vector<int>{Product::VerifyingMd5, Product::ReadyToDownload};
        EXPECT_EQ(rig.recorder.states("P"), states);
        EXPECT_EQ(product->status(),
                  row.accepted ? Product::ReadyToUpdate : Product::ReadyToDownload);
    }
}

// A package copied over in place with its times carried over (cp -p onto it) keeps its inode, its
// size and its modification time: its change time tells, so it is read again, whether it is
// stamped behind the clock or ahead of it, by the record that checked it and by a new one.
TEST(Download, PackageCopiedOverWithItsTimesIsHashedAgain) {
    const struct {
        const char* what;
        long stampedSecondsAgo;
        bool newRecord;
    } rows[] = {
        {"stamped behind the clock, the same record", 3600, false},
        {"stamped behind the clock, a new record", 3600, true},
        {"stamped ahead of the clock, the same record", -3600, false},
        {"stamped ahead of the clock, a new record", -3600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = addWithPackage(rig);
        const std::string path = rig.core.localPath(product, true);
        fixtures::setMtime(path, row.stampedSecondsAgo);
        rig.core.setProductStatus(product, Product::Evaluate);
        ASSERT_EQ(rig.recorder.states("P"),
                  (std::vector<int>{Product::VerifyingMd5, Product::ReadyToUpdate}));
        const std::string other = rig.home.file("other.pkg");
        fixtures::writeFile(other, std::string(kBody.size(), 'x'));
        struct stat checked;
        ASSERT_EQ(stat(path.c_str(), &checked), 0);
        setModified(other, checked.st_mtim);
        // As a copy by hand does, it comes at a later tick of the clock that stamps files.
        ASSERT_TRUE(waitUntil([&] {
            timespec coarse;
            clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
            return std::make_pair(coarse.tv_sec, coarse.tv_nsec) >
                   std::make_pair(checked.st_ctim.tv_sec, checked.st_ctim.tv_nsec);
        }));
        ASSERT_EQ(fixtures::runTool({"cp", "-p", other, path}).exitCode, 0);
        struct stat copied;
        ASSERT_EQ(stat(path.c_str(), &copied), 0);
        ASSERT_EQ(copied.st_ino, checked.st_ino);
        ASSERT_EQ(copied.st_size, checked.st_size);
        ASSERT_EQ(zr::fileIdentity(path)->modifiedNs, zr::fileIdentity(other)->modifiedNs);
        if (row.newRecord) {
            republish(product);
        }
        rig.recorder.clear();
        rig.core.setProductStatus(product, Product::Evaluate);
        EXPECT_EQ(rig.recorder.states("P"),
                  (std::vector<int>{Product::VerifyingMd5, Product::ReadyToDownload}));
    }
}

// A package read for one record is not read again for the next (a sync pass replaces them all),
// unless it was changed just before it was read: then it may have changed again within the same
// time stamp, unseen.
TEST(Download, PackageReadForOneRecordIsKnownToTheNext) {
    const struct {
        const char* what;
        long changedSecondsAgo;
        bool readAgain;
    } rows[] = {
        {"changed long before its read", 3600, false},
        {"changed just before its read", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = addWithPackage(rig);
        const std::string path = rig.core.localPath(product, true);
        fixtures::setMtime(path, row.changedSecondsAgo);
        rig.core.setProductStatus(product, Product::Evaluate);
        const std::vector<int> read = {Product::VerifyingMd5, Product::ReadyToUpdate};
        ASSERT_EQ(rig.recorder.states("P"), read);
        republish(product);
        rig.recorder.clear();
        rig.core.setProductStatus(product, Product::Evaluate);
        EXPECT_EQ(rig.recorder.states("P"), row.readAgain ? read : std::vector<int>{});
    }
}

// A check that could not read the package (here: out of file descriptors) tells nothing of it,
// so the next check reads it, and finds it good.
TEST(Download, PackageThatCouldNotBeReadIsReadOnceItCan) {
    DownloadRig rig;
    ProductPtr product = addWithPackage(rig);
    const std::string path = rig.core.localPath(product, true);
    fixtures::setMtime(path, 3600);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit exhausted = saved;
    exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);
    rig.core.setProductStatus(product, Product::Evaluate);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(product->status(), Product::ReadyToDownload);

    republish(product);
    rig.recorder.clear();
    rig.core.setProductStatus(product, Product::Evaluate);
    EXPECT_EQ(rig.recorder.states("P"),
              (std::vector<int>{Product::VerifyingMd5, Product::ReadyToUpdate}));
}

// Checks of one file on several threads at once (the window, a sync pass, the download worker)
// read it once, unless it changes while it is read, whether it is stamped ahead of the clock or
// not.
TEST(PackageDigests, ChecksAtOnceShareOneRead) {
    const std::string changed(kBody.size(), 'c');
    const struct {
        const char* what;
        long stampedSecondsAgo;
        bool changesWhileRead;
    } rows[] = {
        {"unchanged", 3600, false},
        {"stamped ahead of the clock", -3600, false},
        {"changed while read", 3600, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::TempHome home;
        const std::string path = home.file("p.pkg");
        fixtures::writeFile(path, kBody);
        fixtures::setMtime(path, row.stampedSecondsAgo);
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> reads{0};
        PackageDigests digests([&](const std::string& file) {
            if (reads++ == 0) {
                entered.set_value();
                released.wait();
                const std::string md5 = fileMd5(file);
                if (row.changesWhileRead) {
                    fixtures::writeFile(file, changed);
                    fixtures::setMtime(file, 1800);
                }
                return md5;
            }
            return fileMd5(file);
        });
        fixtures::Watchdog watchdog(60s, fixtures::abortAsHung("checks of one file"));
        auto first = std::async(std::launch::async, [&] { return digests.hash(path); });
        entered.get_future().wait();
        auto second = std::async(std::launch::async, [&] { return digests.hash(path); });
        EXPECT_TRUE(waitUntil([&] { return digests.waitingFor(path) == 1 || reads > 1; }));
        EXPECT_EQ(reads.load(), 1) << "read again while the first read was under way";
        release.set_value();
        EXPECT_EQ(first.get().md5, md5Hex(kBody));
        const PackageDigests::Hashed afterIt = second.get();
        EXPECT_EQ(afterIt.md5, md5Hex(row.changesWhileRead ? changed : kBody));
        EXPECT_EQ(afterIt.identity, zr::fileIdentity(path));
        EXPECT_EQ(reads.load(), row.changesWhileRead ? 2 : 1);
    }
}

// A digest read from a file stamped ahead of the clock stands only until the clock reaches the
// stamp: a write made from then on may be given that same stamp.
TEST(PackageDigests, StampAheadOfTheClockStandsUntilTheClockReachesIt) {
    fixtures::TempHome home;
    const std::string path = home.file("p.pkg");
    fixtures::writeFile(path, kBody);
    timespec stamp;
    clock_gettime(CLOCK_REALTIME, &stamp);
    stamp.tv_sec += 2;
    setModified(path, stamp);
    const std::optional<zr::FileIdentity> identity = zr::fileIdentity(path);
    ASSERT_TRUE(identity);
    int reads = 0;
    PackageDigests digests([&](const std::string& file) {
        ++reads;
        return fileMd5(file);
    });
    auto clockBeforeStamp = [&] {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return std::make_pair(now.tv_sec, now.tv_nsec) <
               std::make_pair(stamp.tv_sec, stamp.tv_nsec);
    };
    EXPECT_EQ(digests.hash(path).md5, md5Hex(kBody));
    const std::optional<PackageDigests::Known> whileAhead = digests.known(path, *identity);
    // Only a machine too slow to get here within the two seconds tells nothing.
    if (clockBeforeStamp()) {
        ASSERT_TRUE(whileAhead);
        EXPECT_EQ(whileAhead->md5, md5Hex(kBody));
        EXPECT_EQ(whileAhead->untilNs, identity->modifiedNs);
    }
    ASSERT_TRUE(waitUntil([&] { return !clockBeforeStamp(); }));
    ASSERT_EQ(zr::fileIdentity(path), identity);
    EXPECT_FALSE(digests.known(path, *identity));
    EXPECT_EQ(digests.hash(path).md5, md5Hex(kBody));
    EXPECT_EQ(reads, 2);
}

// A check marks its record only for as long as the digest it took stands: not at all for a file
// written just before it was read, and for one stamped ahead of the clock until the clock reaches
// the stamp. From then on a write may leave the file as it was identified, stamp and all.
TEST(PackageDigests, RecordsMarkStandsNoLongerThanTheDigest) {
    constexpr int64_t kNsPerSecond = 1'000'000'000;
    const struct {
        const char* what;
        int64_t stampNs; // from the clock when the file is written; negative: behind it
        bool readAgain;  // by the next check with the same record
    } rows[] = {
        {"written an hour before its check", -3600 * kNsPerSecond, false},
        {"written just before its check", 0, true},
        {"stamped 1.5 s ahead, once the clock has passed the stamp", 3 * kNsPerSecond / 2, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        DownloadRig rig;
        ProductPtr product = addWithPackage(rig);
        const std::string path = rig.core.localPath(product, true);
        const int64_t stamp = zr::fileClockNs() + row.stampNs;
        const timespec stampSpec = {stamp / kNsPerSecond, stamp % kNsPerSecond};
        setModified(path, stampSpec);
        // Whether a check with the record read the file.
        auto checkReads = [&](bool expected) {
            product->setStatus(Product::None);
            EXPECT_EQ(rig.core.verifyMd5(product), expected);
            return product->isStatus(Product::VerifyingMd5);
        };
        ASSERT_TRUE(checkReads(true));
        if (row.stampNs > 0) {
            // Only a machine too slow to get here before the stamp tells nothing.
            const bool read = checkReads(true);
            if (zr::fileClockNs() < stamp) {
                EXPECT_FALSE(read) << "the mark did not stand while the stamp was ahead";
            }
            ASSERT_TRUE(waitUntil([&] { return zr::fileClockNs() > stamp; }));
        }
        EXPECT_EQ(checkReads(true), row.readAgain);
        if (row.readAgain) {
            flipFirstByte(path);
            setModified(path, stampSpec);
            EXPECT_TRUE(checkReads(false));
        }
    }
}

// The digests live as long as the engine: a new one hashes every package again.
TEST(Download, RestartedEngineHashesThePackageAgain) {
    PublishServer server;
    server.setBody("/P.pkg", kBody);
    fixtures::TempHome home;
    auto addPackage = [&](Core& core) {
        EXPECT_TRUE(core.addProduct(id::TRAVIK, "P", "", Version(1, 0, 0, 0)));
        ProductPtr product = core.findProduct("P");
        product->setCloud(
            cloudRecord(Version(2, 0, 0, 0), "P.pkg", md5Hex(kBody), server.url("/P.pkg")));
        return product;
    };
    fixtures::EngineRecorder recorder;
    {
        Core first;
        first.addListener(&recorder);
        ProductPtr product = addPackage(first);
        first.requestDownload("P");
        ASSERT_TRUE(waitUntil([&] {
            return !first.hasPendingDownloads() && product->isStatus(Product::ReadyToUpdate);
        }));
        // The engine that downloaded it knows its digest also for a new record.
        republish(product);
        recorder.clear();
        first.setProductStatus(product, Product::Evaluate);
        EXPECT_EQ(recorder.count("P", Product::VerifyingMd5), 0u);
        first.removeListener(&recorder);
    }
    Core restarted;
    restarted.addListener(&recorder);
    recorder.clear();
    ProductPtr product = addPackage(restarted);
    restarted.setProductStatus(product, Product::Evaluate);
    EXPECT_EQ(recorder.count("P", Product::VerifyingMd5), 1u);
    EXPECT_EQ(product->status(), Product::ReadyToUpdate);
    restarted.removeListener(&recorder);
}

// Once the engine shuts down, a download that finishes starts no upload: the product is
// evaluated instead of being handed over.
TEST(Download, FinishedDownloadStartsNoUploadDuringShutDown) {
    fixtures::TempHome home;
    fixtures::FakeDevice device;
    PublishServer server;
    server.setBody("/fw.bin", kBody);
    EngineRecorder recorder;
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
    recorder.onStatusChanged([&](const ProductPtr&, int state) {
        if (state == Product::VerifyingMd5) {
            verifying = true;
            waitUntil([engine] { return engine->isStopping(); });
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
