/*
 * Exercises the engine's product registry through a real Core: who is registered, what listeners
 * are told and when, how a status is evaluated, how package files are checked, and how the
 * download folders are aged. The fixture tests share a temporary home, a log capture and a
 * recording listener, whose events trail() flattens into short strings to compare in order. The
 * folder and thread tests build their own Core, since they change the clock, the locks, HOME or
 * the number of threads. Device addresses lead nowhere, so the registry's own behaviour is what
 * gets tested.
 */
#include "AgeingClock.h"
#include "core/Core.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/FileCallFaults.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "support/Md5.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace fs = boost::filesystem;

namespace zr::portal {
namespace {

// Nothing listens there inside the test namespace, so device queries fail at once.
constexpr const char* kNoDevice = "127.255.255.254";

// Member order matters: home comes before core, so that the engine's data folder lies in the
// temporary home, and members are destroyed in reverse.
class Registry : public ::testing::Test {
protected:
    fixtures::TempHome home;
    fixtures::LogCapture log;
    Core core;
    fixtures::EngineRecorder recorder;
    void SetUp() override { core.addListener(&recorder); }
    // The engine is given only the recorder's address, and recorder is destroyed before core, so
    // it has to be unregistered here first.
    void TearDown() override { core.removeListener(&recorder); }

    // Membership and state notifications, in order: "+name", "-name", "=name:state".
    std::vector<std::string> trail() const {
        using Kind = fixtures::EngineRecorder::Kind;
        // Events of other kinds are dropped, so a test that compares the whole trail is not
        // disturbed by them.
        std::vector<std::string> result;
        for (const auto& event : recorder.events()) {
            if (event.kind == Kind::ProductAdded) {
                result.push_back("+" + event.name);
            } else if (event.kind == Kind::ProductRemoved) {
                result.push_back("-" + event.name);
            } else if (event.kind == Kind::ProductStatusChanged) {
                result.push_back("=" + event.name + ":" + std::to_string(event.state));
            }
        }
        return result;
    }

    // A registered software product with an optional publish record and package file; the
    // cases of a table share one package name, so an earlier case's file is removed first.
    ProductPtr packaged(const char* type, const char* name, bool withCloud, const Version& released,
                        const std::string& md5, const std::string* content) {
        core.addProduct(type, name, "", Version(1, 0, 0, 0));
        ProductPtr product = core.findProduct(name);
        if (withCloud) {
            auto cloud = std::make_shared<Product::Cloud>();
            cloud->version = released;
            cloud->packageFile = "pkg.bin";
            cloud->md5 = md5;
            product->setCloud(cloud);
        }
        const std::string path = core.localPath(product, true);
        // The error_code form does not throw, and a file that is not there is no error, so the
        // first case of a table passes through here too.
        boost::system::error_code ec;
        fs::remove(path, ec);
        if (content) {
            fixtures::writeFile(path, *content);
            // Written a while before its checks, so they keep what they read of it; each at a
            // time of its own, since it may take over the inode of an earlier case's file.
            fixtures::setMtime(path, 3600 + static_cast<long>(packagesWritten++));
        }
        return product;
    }
    // Files written by packaged() so far. The first is dated 3600 seconds back, the second 3601
    // and so on, so no two cases share a write time.
    size_t packagesWritten = 0;

    size_t registered() {
        size_t n = 0;
        // The comma expression counts the product and then returns true, which keeps the walk
        // going to the end.
        core.forEachProduct([&n](ProductPtr) { return ++n, true; });
        return n;
    }
};

// A repeated name succeeds but only raises the instance count: one product, one notification and
// one log line.
TEST_F(Registry, SameNameTwiceIsCountedOnce) {
    EXPECT_TRUE(core.addProduct(id::VANTO_FIRMWARE, "Studio", kNoDevice, Version(1, 2, 0, 0)));
    EXPECT_TRUE(core.addProduct(id::VANTO_FIRMWARE, "Studio", kNoDevice, Version(1, 2, 0, 0)));
    ProductPtr product = core.findProduct("Studio");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->instances(), 2);
    EXPECT_EQ(trail(), std::vector<std::string>{"+Studio"});
    EXPECT_EQ(log.count("Product added: (VANTO-FIRMWARE, Studio, 127.255.255.254, 1.2.0 b0)"), 1u);
    // One removal drops the product although its count is 2; the count is not worked off call by
    // call.
    core.removeProduct("Studio");
    EXPECT_FALSE(core.findProduct("Studio"));
    EXPECT_EQ(trail().back(), "-Studio");
    EXPECT_TRUE(log.contains("Product removed: (Studio)"));
    core.removeProduct("Studio"); // unknown now: nothing happens
    EXPECT_EQ(trail().size(), 2u);
}

// Registering a device also registers the controller software that belongs to it, and a second
// device of that type raises the controller's count instead of adding another. The controller then
// stays when its devices go.
TEST_F(Registry, ControllersComeWithTheirDevices) {
    struct Case {
        const char* device;
        const char* controller;
    } cases[] = {{id::KESTAR_FIRMWARE, id::KESTAR_REMOTE_CONTROLLER_NAME},
                 {id::ZR26_FIRMWARE, id::ZR26_TOOLKIT_NAME}};
    for (const Case& c : cases) {
        core.addProduct(c.device, "A", kNoDevice, Version(1, 0, 0, 0));
        ProductPtr controller = core.findProduct(c.controller);
        ASSERT_TRUE(controller) << c.controller;
        EXPECT_EQ(controller->instances(), 1);
        EXPECT_EQ(controller->location().find("/Applications"), 0u) << "fixed install path";
        core.addProduct(c.device, "B", kNoDevice, Version(1, 0, 0, 0));
        EXPECT_EQ(controller->instances(), 2);
        core.removeProduct("A");
        // A went by name, and this drops B along with the other firmware products. The controller
        // is software, so it is the one product left.
        core.removeFirmwareProducts();
        EXPECT_EQ(core.findProduct(c.controller), controller);
        EXPECT_FALSE(core.findProduct("B"));
        EXPECT_EQ(registered(), 1u);
        // Clears the registry for the next row, whose registered() must again come to 1.
        core.removeProduct(c.controller);
    }
    // A software product logs the version it was given, whatever was found installed.
    EXPECT_TRUE(log.contains("Product added: (KESTAR-REMOTE-CONTROLLER, Kestar Remote "
                             "Controllers, , None)"));
}

// With the setting in force an add returns false and leaves no trace: no product, no companion
// controller, no notification.
TEST_F(Registry, DisabledByAdministrator) {
    auto* proxy = new fixtures::FakeProxy;
    // Must be set before the first add, which is where the refusal is expected.
    proxy->set("disable_this", "1");
    core.setProxy(proxy);
    EXPECT_FALSE(core.addProduct(id::KESTAR_FIRMWARE, "A", kNoDevice, Version(1, 0, 0, 0)));
    EXPECT_EQ(registered(), 0u);
    EXPECT_TRUE(trail().empty());
}

// Calls go out in the order of first registration. Registering b, a, b, c and then removing c
// leaves b, a; the second b neither adds a call nor moves the first.
TEST_F(Registry, ListenersInRegistrationOrder) {
    struct Named : Core::Listener {
        Named(std::string n, std::vector<std::string>& out) : name(std::move(n)), out(out) {}
        void productStatusChanged(Core*, const char*) override { out.push_back(name); }
        std::string name;
        // Shared by all the listeners here, so the order of the entries is the order of the calls.
        std::vector<std::string>& out;
    };
    std::vector<std::string> order;
    Named a("a", order), b("b", order), c("c", order);
    core.addListener(&b);
    core.addListener(&a);
    core.addListener(&b); // registered once
    core.addListener(&c);
    core.removeListener(&c);
    Named stranger("x", order);
    core.removeListener(&stranger); // unregistered: no change
    // Named overrides the status callback only, so adding the product leaves no entry of its own;
    // the one status change below yields exactly b, a.
    core.addProduct(id::REDAZERA, "REDazera", "", Version(1, 0, 0, 0));
    core.setProductStatus(core.findProduct("REDazera"), Product::PendingDownload);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    // These listeners are locals and the fixture's core outlives them, so they must be
    // unregistered before the test returns.
    core.removeListener(&a);
    core.removeListener(&b);
}

// A listener registered from inside a delivery starts with the next notification, not with the one
// under way.
TEST_F(Registry, ListenerRegisteringDuringAddIsNotToldOfThatProduct) {
    struct Late : Core::Listener {
        std::vector<std::string> added;
        void productAdded(Core*, ProductPtr p) override { added.push_back(p->name()); }
    } late;
    struct Registrar : Core::Listener {
        Core::Listener* late;
        // Runs for the second product as well, when late is already registered. That repeat is
        // ignored, which is why "second" appears once in the list below.
        void productAdded(Core* core, ProductPtr) override { core->addListener(late); }
    } registrar;
    registrar.late = &late;
    core.addListener(&registrar);
    core.addProduct(id::REDAZERA, "first", "", Version(1, 0, 0, 0));
    EXPECT_TRUE(late.added.empty());
    core.addProduct(id::REDAZERA, "second", "", Version(1, 0, 0, 0));
    EXPECT_EQ(late.added, std::vector<std::string>{"second"});
    core.removeListener(&registrar);
    core.removeListener(&late);
}

// Enough registrations inside one delivery to move the list elsewhere in memory.
TEST_F(Registry, ListenerRegisteringDuringStatusChangeIsToldOfLaterOnes) {
    struct Counting : Core::Listener {
        int changes = 0;
        void productStatusChanged(Core*, const char*) override { ++changes; }
    };
    // Sized once and never grown: the engine is handed the addresses of the elements, and a
    // reallocation would leave it with stale ones.
    std::vector<Counting> late(64);
    struct Registrar : Core::Listener {
        std::vector<Counting>* late;
        bool done = false;
        void productStatusChanged(Core* core, const char*) override {
            // The exchange returns the old flag and sets it in one step, so the 64 listeners are
            // registered during the first change only.
            if (!std::exchange(done, true)) {
                for (Counting& listener : *late) {
                    core->addListener(&listener);
                }
            }
        }
    } registrar;
    registrar.late = &late;
    Counting after;
    core.addListener(&registrar);
    core.addListener(&after);
    core.addProduct(id::REDAZERA, "REDazera", "", Version(1, 0, 0, 0));
    ProductPtr product = core.findProduct("REDazera");
    core.setProductStatus(product, Product::PendingDownload);
    EXPECT_EQ(after.changes, 1) << "a listener behind the registrar is still told";
    // They joined while this change was being delivered, so none of them has been told of it.
    for (const Counting& listener : late) {
        EXPECT_EQ(listener.changes, 0);
    }
    // The second change reaches the newcomers for the first time, giving 1 each, and the listener
    // behind the registrar for the second time, giving 2.
    core.setProductStatus(product, Product::Downloading);
    for (const Counting& listener : late) {
        EXPECT_EQ(listener.changes, 1);
    }
    EXPECT_EQ(after.changes, 2);
    core.removeListener(&registrar);
    core.removeListener(&after);
    for (Counting& listener : late) {
        core.removeListener(&listener);
    }
}

TEST_F(Registry, ForEachStopsAtFirstFalse) {
    int calls = 0;
    // On an empty registry the callback is not called at all.
    core.forEachProduct([&calls](ProductPtr) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    for (const char* name : {"a", "b", "c"}) {
        core.addProduct(id::REDAZERA, name, "", Version(1, 0, 0, 0));
    }
    std::vector<std::string> seen;
    core.forEachProduct([&seen](ProductPtr p) {
        seen.emplace_back(p->name());
        // The size is 1 after "a", so the walk goes on; it is 2 after "b", which returns false,
        // and "c" is not visited.
        return seen.size() < 2;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    // With several products of one type the lookup gives the one the walk meets first; for a type
    // with none it gives an empty pointer.
    EXPECT_EQ(core.findProductByType(id::REDAZERA)->name(), std::string("a"));
    EXPECT_FALSE(core.findProductByType(id::TRAVIK));
}

TEST_F(Registry, EvaluationTable) {
    const std::string content = "package bytes";
    const std::string good = md5Hex(content);
    struct Case {
        const char* name;
        bool cloud;
        Version released;
        bool filePresent;
        std::string md5;
        int expected;
        // Whether VerifyingMd5 is announced before the final status, which makes two status log
        // lines instead of one.
        bool passesVerifying;
    } cases[] = {
        {"noCloud", false, Version(), false, "", Product::NoCloudInformation, false},
        {"upToDate", true, Version(1, 0, 0, 0), true, good, Product::UpToDate, false},
        {"notDownloaded", true, Version(2, 0, 0, 0), false, good, Product::ReadyToDownload, false},
        {"downloaded", true, Version(2, 0, 0, 0), true, good, Product::ReadyToUpdate, true},
        {"unverified", true, Version(2, 0, 0, 0), true, "", Product::ReadyToUpdate, false},
        {"corrupt", true, Version(2, 0, 0, 0), true, good.substr(1) + "0", Product::ReadyToDownload,
         true},
        {"upperCase", true, Version(2, 0, 0, 0), true, "ABC", Product::ReadyToDownload, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductPtr product = packaged(id::REDAZERA, c.name, c.cloud, c.released, c.md5,
                                      c.filePresent ? &content : nullptr);
        // Drops the "+name" event that packaged() caused, so that the front of the trail is the
        // first status change.
        recorder.clear();
        log.clear();
        core.setProductStatus(product, Product::Evaluate);
        EXPECT_EQ(product->status(), c.expected);
        const std::string verifying =
            std::string("=") + c.name + ":" + std::to_string(Product::VerifyingMd5);
        EXPECT_EQ(!trail().empty() && trail().front() == verifying, c.passesVerifying);
        EXPECT_EQ(log.count("Product Status Changed REDAZERA(" + std::string(c.name) + "):"),
                  c.passesVerifying ? 2u : 1u);
        // Repeating the evaluation changes nothing, logs nothing, tells nobody.
        if (c.expected != Product::ReadyToDownload || !c.passesVerifying) {
            // The rows whose sum did not match, "corrupt" and "upperCase", are kept out of this
            // repeat. "notDownloaded" takes part, as it ends in the same status without a check.
            recorder.clear();
            log.clear();
            core.setProductStatus(product, Product::Evaluate);
            EXPECT_TRUE(trail().empty());
            EXPECT_EQ(log.count("Product Status Changed"), 0u);
        }
    }
    core.setProductStatus(nullptr, Product::Evaluate); // nothing happens
}

// The result is true when there is nothing to hold against the package: no record, an empty sum,
// or no newer version, where even "deadbeef" is not compared. With an update and a sum, it is
// false for a file that differs or is not there.
TEST_F(Registry, VerifyMd5Table) {
    const std::string content = "firmware image";
    struct Case {
        const char* name;
        bool cloud;
        std::string md5;
        Version released;
        bool writeFile;
        bool expected;
        bool hashed; // passed through state 12
    } cases[] = {
        {"none", false, "", Version(), false, true, false},
        {"emptyMd5", true, "", Version(2, 0, 0, 0), false, true, false},
        // No mark of a check: read like any other text, it matches no file.
        {"ok", true, "OK", Version(2, 0, 0, 0), true, false, true},
        {"noUpdate", true, "deadbeef", Version(1, 0, 0, 0), false, true, false},
        {"match", true, md5Hex(content), Version(2, 0, 0, 0), true, true, true},
        {"mismatch", true, md5Hex("other"), Version(2, 0, 0, 0), true, false, true},
        // Nothing to read, so not shown verifying.
        {"missing", true, md5Hex(content), Version(2, 0, 0, 0), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProductPtr product = packaged(id::VAZUZIROVAD, c.name, c.cloud, c.released, c.md5,
                                      c.writeFile ? &content : nullptr);
        const std::string path = core.localPath(product, true);
        EXPECT_EQ(core.verifyMd5(product), c.expected);
        // The check sets VerifyingMd5 but does not set a status for its outcome, so the state is
        // still there afterwards and shows whether the file was read.
        EXPECT_EQ(product->isStatus(Product::VerifyingMd5), c.hashed);
        if (c.expected && c.hashed) {
            // Marked verified: the next check of the same file does not read it again.
            product->setStatus(Product::None);
            // The status was reset to None just before; a second reading would set VerifyingMd5
            // again, so a status that stays None proves the file was not read.
            EXPECT_TRUE(core.verifyMd5(product));
            EXPECT_TRUE(product->isStatus(Product::None));
            // The mark is that file's: once it is gone, the check fails, with nothing to read.
            fs::remove(path);
            EXPECT_FALSE(core.verifyMd5(product));
            EXPECT_TRUE(product->isStatus(Product::None));
        }
    }
}

// A file at the package path counts as downloaded, except while the product is Downloading, when
// what lies there may not be the finished package.
TEST_F(Registry, DownloadedPackageWhileDownloadingIsNotDownloaded) {
    ProductPtr product = packaged(id::TRAVIK, "t", true, Version(2, 0, 0, 0), "", nullptr);
    EXPECT_FALSE(core.isDownloaded(product));
    fixtures::writeFile(core.localPath(product, true), "x");
    EXPECT_TRUE(core.isDownloaded(product));
    product->setStatus(Product::Downloading);
    EXPECT_FALSE(core.isDownloaded(product));
}

// The limit is 604800 seconds, seven days: an entry of exactly that age stays and one a second
// older goes. The configuration file is far older but lies beside the two download folders, not in
// them, and is left alone.
TEST(RegistryFolders, AgeingAtTheBoundary) {
    fixtures::TempHome home;
    Core core;
    const std::string data = core.folder();
    ASSERT_EQ(data, home.path() + "/Library/Application Support/REDazera");
    // Far beyond every entry's change time, which is now: each entry's age is its write time's.
    const time_t now = time(nullptr) + 1000000;
    struct Entry {
        std::string path;
        long age;
        bool stays;
    } entries[] = {
        {data + "/Firmware/exact.bin", 604800, true},
        {data + "/Firmware/older.bin", 604801, false},
        {data + "/Software/older.dmg", 700000, false},
        {data + "/Software/fresh.dmg", 10, true},
        {data + "/varaPublishConf.json", 9999999, true},
    };
    for (const Entry& e : entries) {
        fixtures::writeFile(e.path, "x");
        // Has to follow the write, which would set the time to the present again.
        fs::last_write_time(e.path, now - e.age);
    }
    fs::create_directories(data + "/Firmware/old-folder");
    // Set after the folder is made, for the same reason. Its age is 800000 seconds, and a folder
    // is removed like a file.
    fs::last_write_time(data + "/Firmware/old-folder", now - 800000);
    const ScopedAgeingTime later(now);
    ASSERT_TRUE(core.ensureDownloadFolders());
    for (const Entry& e : entries) {
        EXPECT_EQ(fs::exists(e.path), e.stays) << e.path;
    }
    EXPECT_FALSE(fs::exists(data + "/Firmware/old-folder"));
}

// A file keeps its old write time when it is moved in, copied with its times or unpacked: its age
// counts from when it was put there, so the command that uses it still finds it; from then on it
// ages as any other.
TEST(RegistryFolders, EntryPutThereWithAnOldWriteTimeAgesFromThen) {
    fixtures::TempHome home;
    Core core;
    const std::string source = home.file("old.bin");
    const std::string target = core.folder() + "/Firmware/old.bin";
    const std::string archive = home.file("old.tar");
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> putThere;
    } rows[] = {
        {"moved in", {{"mv", source, target}}},
        {"copied with its times", {{"cp", "-p", source, target}}},
        {"unpacked",
         {{"tar", "-c", "-f", archive, "-C", home.path(), "old.bin"},
          {"tar", "-x", "-f", archive, "-C", core.folder() + "/Firmware"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Written afresh for each row, because the move takes the source away.
        fixtures::writeFile(source, "firmware image");
        fixtures::setMtime(source, 10 * 86400);
        for (const std::vector<std::string>& command : row.putThere) {
            ASSERT_EQ(fixtures::runTool(command).exitCode, 0) << command[0];
        }
        // Makes sure the old write time survived the command; otherwise the entry would simply be
        // new and the test would prove nothing.
        ASSERT_LT(fs::last_write_time(target), time(nullptr) - 604800);
        // Runs on the real clock: the write time is ten days old, but the change time is that of
        // the command just run, so the entry stays.
        ASSERT_TRUE(core.ensureDownloadFolders());
        EXPECT_TRUE(fs::exists(target));
        {
            // A week and a minute from now both times are past the limit. The clock is replaced
            // only within this block, so the next row starts on the real one.
            const ScopedAgeingTime weekLater(time(nullptr) + 604800 + 60);
            ASSERT_TRUE(core.ensureDownloadFolders());
        }
        EXPECT_FALSE(fs::exists(target));
    }
}

// A link put into the folder, in place of a copy of the image, is an entry of its own: it ages from
// when it was put there, not from when the file it names, which may lie elsewhere and be old, was
// written. That file is never removed. A test cannot set a change time back: the link's write
// time, set ahead, stands for a link made a week after its target was written.
TEST(RegistryFolders, LinkPutThereAgesFromThenNotFromItsTarget) {
    fixtures::TempHome home;
    Core core;
    const std::string image = home.file("old.bin");
    const std::string link = core.folder() + "/Firmware/old.bin";
    fixtures::writeFile(image, "firmware image");
    fs::create_symlink(image, link);
    // Eight days ahead, one more than the limit, so that the image is too old by the time the link
    // is new.
    const time_t linked = time(nullptr) + 8 * 86400;
    const timespec times[2] = {{linked, 0}, {linked, 0}};
    // AT_SYMLINK_NOFOLLOW sets the times of the link itself; without it the image would be redated
    // instead.
    ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    {
        // The link is 60 seconds old here and the image eight days and 60 seconds. Judged by its
        // target, the link would be removed now.
        const ScopedAgeingTime justLinked(linked + 60);
        ASSERT_TRUE(core.ensureDownloadFolders());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    {
        const ScopedAgeingTime weekLater(linked + 604800 + 60);
        ASSERT_TRUE(core.ensureDownloadFolders());
    }
    // is_symlink looks at the link itself, whereas exists would follow it to the image.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(image));
}

// An unfinished download is left alone while its writer lives: its lock tells, or, where the file
// system refuses locks, its last write being recent enough for a live download.
TEST(RegistryFolders, AgeingOfUnfinishedDownloads) {
    enum Lock { Free, HeldByAWriter, Refused };
    const struct {
        const char* what;
        // The limit used when locks are refused lies somewhere between the last two rows: 60
        // seconds stays, 86400 goes. With a working lock this age does not matter.
        long unwrittenFor; // seconds
        Lock lock;
        bool stays;
    } rows[] = {
        {"its writer died", 1, Free, false},
        {"its writer lives", 1, HeldByAWriter, true},
        {"its writer lives, quiet for a day", 86400, HeldByAWriter, true},
        {"no locks, just written", 1, Refused, true},
        {"no locks, quiet for a minute", 60, Refused, true},
        {"no locks, unwritten for a day", 86400, Refused, false},
    };
    fixtures::TempHome home;
    Core core;
    // The name tells an unfinished download from a finished package: unlocked and written a second
    // ago, this file goes at once, while a package would have its week.
    const std::string partial = core.folder() + "/Firmware/fw.bin.part-Ab12Cd";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::writeFile(partial, "unfinished");
        fixtures::setMtime(partial, row.unwrittenFor);
        const int writer = open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        if (row.lock == HeldByAWriter) {
            // A flock belongs to the open file description, so the engine's own open of the file
            // meets this lock even though both are in one process.
            ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
        }
        {
            // Optional, so that the failure is armed for the Refused row only; it ends with the
            // block, before the file is closed and checked.
            std::optional<fixtures::ScopedFileCallFailure> noLocks;
            if (row.lock == Refused) {
                noLocks.emplace(fixtures::FileCall::Flock, ENOLCK);
            }
            ASSERT_TRUE(core.ensureDownloadFolders());
        }
        // Closing the descriptor also gives up the lock, so the next row starts without one.
        close(writer);
        EXPECT_EQ(fs::exists(partial), row.stays);
        // Clears away a file that stayed; where the engine has already removed it, this does
        // nothing.
        fs::remove(partial);
    }
}

// The folders are made only below a home that exists and is not the root. An unset or empty HOME
// would otherwise put them in /Library at the root, and a home that does not exist must not be
// created on the way.
TEST(RegistryFolders, DataFolderOnlyBelowAnExistingHome) {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    struct Case {
        const char* home; // nullptr: unset
        bool ok;
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"/nonexistent-home-for-test", false},
        {"/", false},
    };
    for (const Case& c : cases) {
        if (c.home) {
            setenv("HOME", c.home, 1);
        } else {
            unsetenv("HOME");
        }
        // Built anew after HOME is set, so that it works with this row's value.
        Core core;
        EXPECT_FALSE(core.ensureDownloadFolders()) << (c.home ? c.home : "(unset)");
        EXPECT_FALSE(fs::exists("/Library/Application Support/REDazera/Firmware"));
        EXPECT_FALSE(fs::exists("/nonexistent-home-for-test"));
    }
    EXPECT_TRUE(log.contains("Failed to create required download directories\n"));
    // Back to the good home: the same call now succeeds, which shows that HOME alone made the rows
    // above fail.
    setenv("HOME", home.path().c_str(), 1);
    Core core;
    EXPECT_TRUE(core.ensureDownloadFolders());
    EXPECT_TRUE(fs::is_directory(home.path() + "/Library/Application Support/REDazera/Software"));
}

// Listeners call back into the engine while other threads add and remove products: the
// registry must never deadlock between the products lock and the listeners lock.
TEST(RegistryThreads, ListenersCallingBackNeverDeadlock) {
    fixtures::TempHome home;
    Core core;
    struct CallingBack : Core::Listener {
        void productAdded(Core* core, ProductPtr p) override {
            core->findProduct(p->name());
            core->forEachProduct([](ProductPtr) { return true; });
            // Changes a status from inside the add notification, so productStatusChanged is
            // delivered within another delivery, on the same thread.
            core->setProductStatus(p, Product::Evaluate);
        }
        void productStatusChanged(Core* core, const char* name) override {
            core->findProduct(name);
        }
        void productRemoved(Core* core, ProductPtr p) override { core->findProduct(p->name()); }
    } listener;
    core.addListener(&listener);
    auto work = [&core](int thread) {
        for (int i = 0; i < 200; ++i) {
            // Seven names per thread number, used over and over, so adds and removals of one name
            // keep meeting.
            const std::string name = "p" + std::to_string(thread) + "-" + std::to_string(i % 7);
            core.addProduct(id::REDAZERA, name.c_str(), "", Version(1, 0, 0, 0));
            core.forEachProduct([&core](ProductPtr p) {
                // Changing a status inside the walk calls the listeners from there too, which call
                // back into the registry once more.
                core.setProductStatus(p, Product::PendingDownload);
                return true;
            });
            core.removeProduct(name.c_str());
        }
    };
    // A deadlock would leave the joins below waiting for good, so after 60 seconds the failure is
    // recorded and the process aborted.
    fixtures::Watchdog watchdog(std::chrono::seconds(60), [] {
        ADD_FAILURE() << "deadlock";
        std::abort();
    });
    // Two threads are given number 0 and so fight over the same names; the third has names of its
    // own but shares the locks and the listener.
    std::thread a(work, 0), b(work, 1), c(work, 0);
    a.join();
    b.join();
    c.join();
    core.removeListener(&listener);
}

// The order of membership notifications follows the order of registry changes, also when a
// product is added and removed on different threads at once.
TEST(RegistryThreads, AddThenRemoveAreDeliveredInOrder) {
    fixtures::TempHome home;
    Core core;
    struct Membership : Core::Listener {
        // Notifications arrive on both the adding and the removing thread, so the counts need a
        // lock of their own.
        std::mutex mutex;
        std::map<std::string, int> present;
        bool disorder = false;
        void productAdded(Core*, ProductPtr p) override {
            std::lock_guard<std::mutex> lock(mutex);
            // The old count is tested: an add must find 0 and a removal must find 1. A removal
            // delivered ahead of its add would find 0 and set the flag, which then stays set.
            disorder |= present[p->name()]++ != 0;
        }
        void productRemoved(Core*, ProductPtr p) override {
            std::lock_guard<std::mutex> lock(mutex);
            disorder |= present[p->name()]-- != 1;
        }
    } membership;
    core.addListener(&membership);
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        for (int i = 0; i < 2000; ++i) {
            // An add that finds the product still there only raises its instance count and
            // notifies nobody, so the count of a correct run does not go above 1.
            core.addProduct(id::REDAZERA, "flaky", "", Version(1, 0, 0, 0));
        }
        // Set after the last add, so the remover keeps competing for as long as products are being
        // added.
        stop = true;
    });
    std::thread remover([&] {
        while (!stop) {
            core.removeProduct("flaky");
        }
    });
    adder.join();
    remover.join();
    // Takes away the product if the last add came after the remover's last call; if it is gone
    // already, nothing happens. Either way the count must end at 0.
    core.removeProduct("flaky");
    EXPECT_FALSE(membership.disorder);
    EXPECT_EQ(membership.present["flaky"], 0);
    core.removeListener(&membership);
}

} // namespace
} // namespace zr::portal

namespace zr::portal {
namespace {

// A scan collects the devices of one discovery round, and when it goes out of scope the firmware
// products it was not given are removed. That is why the lookups stand after each block.
TEST_F(Registry, PeriodicScanSweepsDevicesNotSeenAgain) {
    {
        Core::PeriodicFirmware scan(&core);
        scan.add(id::ORVEN_FIRMWARE, "A", kNoDevice, Version(1, 0, 0, 0));
        scan.add(id::KESTAR_FIRMWARE, "B", kNoDevice, Version(1, 0, 0, 0));
        // The flag tells whether the scan brought in a product that was not registered before; in
        // the second scan A is known already, so it stays false.
        EXPECT_TRUE(scan.productAdded);
    }
    ASSERT_TRUE(core.findProduct("A"));
    ASSERT_TRUE(core.findProduct("B"));
    {
        // B is not reported this time, so the end of this scan removes it, while the controller
        // registered along with it stays.
        Core::PeriodicFirmware scan(&core);
        scan.add(id::ORVEN_FIRMWARE, "A", kNoDevice, Version(1, 0, 0, 0));
        EXPECT_FALSE(scan.productAdded);
    }
    EXPECT_TRUE(core.findProduct("A"));
    EXPECT_FALSE(core.findProduct("B"));
    EXPECT_TRUE(core.findProduct(id::KESTAR_REMOTE_CONTROLLER_NAME)) << "software is not swept";
}

} // namespace
} // namespace zr::portal
