#include "Commands.h"
#include "UiSupport.h"

#include "DeviceProtocol.h"

#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "support/Log.h"
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using fixtures::EngineRecorder;
using fixtures::FakeDevice;
using fixtures::filesSentTo;
using fixtures::flashWhenReported;
using fixtures::rebootsOf;
using fixtures::uploadsTo;

using fixtures::kStillRunning;
using fixtures::runEventLoop;
using fixtures::runFor;

constexpr const char* kConfPath = "/varaPublishConf.json";

std::string entry(const char* id, const std::string& version, const std::string& file,
                  const std::string& link, const std::string& extra = "") {
    return std::string(R"({"ID":")") + id + R"(","IV":")" + version + R"(","IF":")" + file +
           R"(","LK":")" + link + "\"" + extra + "}";
}

std::string publishConf(const std::vector<std::string>& entries,
                        const std::string& generations = "[]") {
    std::string text = R"({"products":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i ? "," : "") + entries[i];
    }
    return text + R"(],"firmware_generations":)" + generations + "}";
}

Version withGeneration(const Version& version, int generation) {
    Version result = version;
    result.setGeneration(generation);
    return result;
}

enum Kind { Update, DownloadUpdate };

// The command of kind for the product name; "--firmware_update" installs file.
std::unique_ptr<ICmd> makeCommandOf(Kind kind, Core* core, const char* name,
                                    const char* file = "own.bin") {
    if (kind == Update) {
        return std::make_unique<CmdFirmwareUpdate>(core, name, file);
    }
    return std::make_unique<CmdFirmwareDownloadUpdate>(core, name);
}

// An engine that fetches its publish configuration from a local server, with fake devices of
// its own; the engine goes first, before the devices and the server.
struct CommandRig {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    fixtures::PublishServer server;
    EngineRecorder recorder;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    fixtures::FakeProxy* proxy = new fixtures::FakeProxy;
    std::unique_ptr<Core> core = std::make_unique<Core>();

    explicit CommandRig(const std::string& conf = publishConf({})) {
        server.setBody(kConfPath, conf);
        proxy->set(setting::kPublishFile, server.url(kConfPath));
        core->setProxy(proxy);
        core->addListener(&recorder);
    }
    ~CommandRig() {
        server.release();
        core.reset();
    }

    // With dante, a device that runs either mode, which gives it a companion product; with
    // danteRuns, it runs the companion's.
    FakeDevice& addDevice(const char* type, const char* name, const Version& installed,
                          bool dante = false, bool danteRuns = false) {
        devices.push_back(std::make_unique<FakeDevice>());
        FakeDevice& device = *devices.back();
        device.scriptUpdateStates({{1, "Uploading", 40}});
        device.setUpload(FakeDevice::Upload::Hold);
        if (dante) {
            device.setStatusValue("$._modules[0].state.dante_capable", "true");
            device.setStatusValue("$.identity.Dante", danteRuns ? "true" : "false");
        }
        EXPECT_TRUE(core->addProduct(type, name, device.address().c_str(), installed));
        return device;
    }
    // The configuration lists only version of type, whose package file the server holds.
    void publish(const char* type, const char* version, const std::string& file) {
        server.setBody("/" + file, file);
        server.setBody(kConfPath,
                       publishConf({entry(type, version, file, server.url("/" + file))}));
    }
    ProductPtr product(const char* name) { return core->findProduct(name); }
    // Another device, whose upload keeps the update worker busy while the device holds it.
    FakeDevice& occupyUpdateWorker(const char* name) {
        FakeDevice& device = addDevice(id::VANTO_III_FIRMWARE, name, Version(1, 0, 0, 0));
        updateFromTheWindow(name, device);
        return device;
    }
    // An update of the product, as its row's "Update" asks for it, whose upload device is given
    // and holds.
    void updateFromTheWindow(const char* name, const FakeDevice& device) {
        ProductPtr busy = product(name);
        auto record = std::make_shared<Product::Cloud>();
        record->version = Version(3, 0, 0, 0);
        record->packageFile = std::string(name) + ".bin";
        busy->setCloud(record);
        fixtures::writeFile(firmwareFile(record->packageFile), std::string(1000, 'a'));
        core->requestUpdate(busy);
        EXPECT_TRUE(fixtures::waitUntil([&] { return uploadsTo(device) == 1; }));
    }
    std::string firmwareFile(const std::string& file) {
        return core->folder() + "/Firmware/" + file;
    }
    size_t syncsFinished() const { return recorder.count(EngineRecorder::Kind::SyncFinished); }
    // A sync pass, and the event loop until it has ended; kStillRunning unless the application
    // was told to end meanwhile.
    int syncAndRun() {
        const size_t before = syncsFinished();
        core->sync();
        return runEventLoop([&] { return syncsFinished() > before; });
    }
    bool idle() const { return !core->hasPendingDownloads() && !core->hasPendingUpdates(); }
    // The device restarts with its new firmware: discovery loses it and finds it again, and the
    // product list asks for a sync.
    void rediscover(const char* type, const char* name, const FakeDevice& device,
                    const Version& installed) {
        core->removeProduct(name);
        ASSERT_FALSE(product(name)) << "still queued";
        core->addProduct(type, name, device.address().c_str(), installed);
        core->sync();
    }
    // The device takes its reboot command, and discovery loses it and finds it again with
    // installed while a queue still holds one of its products; false when it took no command.
    // A real device is back seconds after its command, long after the update worker is done
    // with its product (its update is the last one queued), so the return waits for that too.
    bool rebootWhileQueued(const char* name, FakeDevice& device, const Version& installed) {
        const size_t before = rebootsOf(device);
        const size_t updatesEnded = log.count("The update queue is empty");
        if (runEventLoop([&] {
                flashWhenReported(device);
                return rebootsOf(device) > before &&
                       product(name)->isStatus(Product::DeviceRebooting) &&
                       log.count("The update queue is empty") > updatesEnded;
            }) != kStillRunning ||
            rebootsOf(device) == before) {
            return false;
        }
        core->removeProduct(name);
        EXPECT_TRUE(product(name)) << "no longer queued";
        core->addProduct(id::VANTO_III_FIRMWARE, name, device.address().c_str(), installed);
        return true;
    }
    // The lines at level 3 that the commands wrote.
    size_t commandErrors() const {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const fixtures::LogCapture::Line& l) {
            return l.priority == zr::log::Error && l.text.find("In Commands.cpp,") == 0;
        });
    }
    // The captured line at level 3 that ends with text.
    bool loggedError(const std::string& text) const {
        const auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const fixtures::LogCapture::Line& l) {
            return l.priority == zr::log::Error && l.text.size() >= text.size() &&
                   l.text.compare(l.text.size() - text.size(), text.size(), text) == 0;
        });
    }
};

// "--firmware_update" queues the file at the first evaluated state even when the product is up to
// date; while it waits behind another device's upload a sync pass leaves it the command's record,
// and an evaluated state shown while it is queued ends nothing. Its device gets the command's
// file and the reboot command, and the application ends, with 0, once the device is back.
TEST(CommandFirmwareUpdate, InstallsTheFileBehindAnotherUpload) {
    CommandRig rig(publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                      "http://127.0.0.1:9/released.bin")}));
    FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(2, 0, 0, 0));
    FakeDevice& ahead = rig.occupyUpdateWorker("Ahead");
    fixtures::Watchdog watchdog(60s, [&] {
        ahead.releaseUpload();
        stage.releaseUpload();
    });
    fixtures::writeFile(rig.firmwareFile("own.bin"), std::string(3000, 'o'));

    CmdFirmwareUpdate command(rig.core.get(), "Stage", "own.bin");
    ProductPtr product = rig.product("Stage");
    EXPECT_EQ(rig.syncAndRun(), kStillRunning);
    ASSERT_EQ(runEventLoop([&] { return product->isStatus(Product::PendingUpdate); }),
              kStillRunning);
    EXPECT_EQ(rig.recorder.states("Stage").front(), Product::UpToDate);
    const Product::CloudPtr own = product->cloud();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->packageFile, "own.bin");
    EXPECT_EQ(own->version, Version(999, 999, 999, 999));
    EXPECT_EQ(own->version.getGeneration(), 1);
    EXPECT_EQ(own->md5, "");
    EXPECT_EQ(own->link, "");

    EXPECT_EQ(rig.syncAndRun(), kStillRunning);
    EXPECT_EQ(product->cloud().get(), own.get());
    rig.core->setProductStatus(product, Product::Evaluate); // as a pass racing the request shows it
    EXPECT_EQ(product->status(), Product::ReadyToUpdate);
    EXPECT_EQ(runFor(300ms), kStillRunning);

    EXPECT_EQ(runEventLoop([&] {
                  flashWhenReported(ahead);
                  flashWhenReported(stage);
                  return rebootsOf(stage) == 1 && rig.idle();
              }),
              kStillRunning);
    EXPECT_EQ(filesSentTo(stage), (std::vector<std::pair<std::string, size_t>>{{"own.bin", 3000}}));
    EXPECT_EQ(product->status(), Product::DeviceRebooting);
    EXPECT_EQ(runFor(300ms), kStillRunning) << "rebooting is not the end";

    rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", stage, Version(2, 0, 0, 0));
    EXPECT_EQ(runEventLoop([] { return false; }), 0);
}

// A failed attempt is tried again, and only the last attempt's failure ends the command: then at
// once, with 1. A retry that works ends it with 0 once the device is back, as a first attempt
// that works does. A reboot command the device refuses ends the update, failed.
TEST(CommandFirmwareUpdate, OnlyTheLastAttemptsFailureEndsIt) {
    using Clock = std::chrono::steady_clock;
    using States = std::vector<FakeDevice::UpdateState>;
    constexpr int Pending = Product::PendingUpdate, Request = Product::FirmwareUpdateRequest,
                  Uploading = Product::FirmwareUploading, Failed = Product::FirmwareUpdateError,
                  Retrying = Product::FirmwareUpdateRetrying, Rebooting = Product::DeviceRebooting;
    const struct {
        const char* what;
        int failures;            // attempts the device fails before it takes one
        int commandStatus;       // its answer to the reboot command
        std::vector<int> states; // from the request on
        size_t uploads;
        size_t reboots;
        int exitStatus;
    } rows[] = {
        // clang-format off
        {"the second attempt works", 1, 200,
         {Pending, Request, Uploading, Failed, Retrying, Request, Uploading, Rebooting}, 2, 1, 0},
        {"every attempt fails", 3, 200,
         {Pending, Request, Uploading, Failed, Retrying, Request, Uploading, Failed, Retrying,
          Request, Uploading, Failed}, 3, 0, 1},
        {"the reboot is refused", 0, 500, {Pending, Request, Uploading, Failed}, 1, 1, 1},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        FakeDevice& device = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
        device.setCommandStatus(row.commandStatus);
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        // Each upload is answered once the engine has heard how it goes: progress and then a
        // failure in the attempts the device fails, progress in the one it takes.
        std::vector<States> scripts(row.failures, States{{1, "Uploading", 40}, {3, "Failed", 0}});
        scripts.push_back(States{{1, "Uploading", 40}});
        device.keepStateUntilUpload({4, "Done", 100}, scripts);
        device.setUpload(FakeDevice::Upload::Flash);
        std::atomic<Clock::rep> failedAt{0};
        rig.recorder.onStatusChanged([&](const ProductPtr&, int state) {
            if (state == Failed) {
                failedAt = Clock::now().time_since_epoch().count();
            }
        });
        CmdFirmwareUpdate command(rig.core.get(), "Stage", "own.bin");
        rig.core->sync();
        if (row.exitStatus == 1) {
            EXPECT_EQ(runEventLoop([] { return false; }), 1);
            EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(failedAt.load())),
                      fixtures::leeway(1s))
                << "it waited after the last attempt";
        } else {
            EXPECT_EQ(runEventLoop([&] { return rebootsOf(device) == 1 && rig.idle(); }),
                      kStillRunning);
            EXPECT_EQ(runFor(300ms), kStillRunning) << "rebooting is not the end";
        }
        EXPECT_EQ(uploadsTo(device), row.uploads);
        EXPECT_EQ(rebootsOf(device), row.reboots);
        std::vector<int> states = rig.recorder.states("Stage");
        states.erase(states.begin(), std::find(states.begin(), states.end(), Pending));
        EXPECT_EQ(states, row.states);
        if (row.exitStatus == 0) {
            rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", device, Version(2, 0, 0, 0));
            EXPECT_EQ(runEventLoop([] { return false; }), 0);
        }
    }
}

// The last attempt's failure ends the command with 1 even when a pass evaluates the product
// between the queue letting it go and the command's look; with a published MD5 that pass shows
// "Verifying file md5" on the way.
TEST(CommandFirmwareUpdate, APassBeforeTheLookKeepsTheLastFailure) {
    using States = std::vector<FakeDevice::UpdateState>;
    const struct {
        const char* what;
        const char* md5; // of the published entry
    } rows[] = {
        {"published without an MD5", ""},
        {"published with an MD5", R"(,"MD5":"0123456789abcdef0123456789abcdef")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig(publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                          "http://127.0.0.1:9/released.bin", row.md5)}));
        FakeDevice& device = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
        device.keepStateUntilUpload({4, "Done", 100},
                                    {States{{1, "Uploading", 40}, {3, "Failed", 0}}});
        device.setUpload(FakeDevice::Upload::Flash);
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        auto atWork = [&] {
            for (Core::DequeProcess* queue :
                 {&rig.core->downloadQueue(), &rig.core->updateQueue()}) {
                const ProductPtr current = queue->current();
                if (queue->find("Stage") || (current && std::string(current->name()) == "Stage")) {
                    return true;
                }
            }
            return false;
        };
        // Posted at the last failure, ahead of the command's look, which then comes after it.
        fixtures::PostedJob passBeforeTheLook([&] {
            EXPECT_TRUE(fixtures::waitUntil([&] { return !atWork(); }));
            const size_t before = rig.syncsFinished();
            rig.core->sync();
            EXPECT_TRUE(fixtures::waitUntil([&] { return rig.syncsFinished() > before; }));
        });
        std::atomic<int> failures{0};
        rig.recorder.onStatusChanged([&](const ProductPtr&, int state) {
            if (state == Product::FirmwareUpdateError && ++failures == 3) {
                passBeforeTheLook.post();
            }
        });
        CmdFirmwareUpdate command(rig.core.get(), "Stage", "own.bin");
        rig.core->sync();
        EXPECT_EQ(runEventLoop([] { return false; }), 1) << "a failed update ended with success";
        EXPECT_EQ(uploadsTo(device), 3u);
        EXPECT_EQ(rebootsOf(device), 0u);
    }
}

// "--firmware_download_update" deletes the package already there, verified or not, downloads it
// again and installs it; a pass during the download brings no intermediate package, though the
// installed version is now "0.0.0.0" of generation 1.
TEST(CommandFirmwareDownloadUpdate, DownloadsAfreshAndInstalls) {
    CommandRig rig;
    const std::string package(200 * 1024, 'r');
    fixtures::PublishServer::Route route;
    route.body = package;
    route.stallAfter = 64 * 1024;
    rig.server.setRoute("/released.bin", route);
    rig.server.setBody(
        kConfPath,
        publishConf(
            {entry(id::VANTO_III_FIRMWARE, "3.0.0 b0", "released.bin",
                   rig.server.url("/released.bin"), R"(,"GN":3,"MD5":")" + md5Hex(package) + "\"")},
            R"([{"ID":"VANTO-III-FIRMWARE","GN":2,"IV":"2.0.0 b0","IF":"step.bin",)"
            R"("LK":"http://127.0.0.1:9/step.bin"}])"));
    const Version installed = withGeneration(Version(3, 0, 0, 0), 3);
    FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", installed);
    fixtures::Watchdog watchdog(60s, [&] {
        rig.server.release();
        stage.releaseUpload();
    });
    fixtures::writeFile(rig.firmwareFile("released.bin"), package); // verified, and up to date

    CmdFirmwareDownloadUpdate command(rig.core.get(), "Stage");
    ProductPtr product = rig.product("Stage");
    EXPECT_EQ(rig.syncAndRun(), kStillRunning);
    ASSERT_EQ(runEventLoop([&] { return product->isStatus(Product::Downloading); }), kStillRunning);
    EXPECT_EQ(rig.recorder.states("Stage").front(), Product::UpToDate);
    EXPECT_EQ(product->version(), Version(0, 0, 0, 0));
    EXPECT_TRUE(product->autoUpdate());

    EXPECT_EQ(rig.syncAndRun(), kStillRunning);
    EXPECT_EQ(product->cloud()->packageFile, "released.bin");
    EXPECT_EQ(product->note(), "");
    rig.server.release();

    EXPECT_EQ(runEventLoop([&] {
                  flashWhenReported(stage);
                  return rebootsOf(stage) == 1 && rig.idle();
              }),
              kStillRunning);
    EXPECT_EQ(rig.server.hits("/released.bin"), 1u);
    EXPECT_EQ(filesSentTo(stage),
              (std::vector<std::pair<std::string, size_t>>{{"released.bin", package.size()}}));

    rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", stage, installed);
    EXPECT_EQ(runEventLoop([] { return false; }), 0);
}

// "--firmware_download_update" knows the version it installs: it ends with 0 only once the device
// is back up to date. One that comes back on its old version did not take the update. While the
// device reboots, another device that appears, and the pass it brings, end nothing.
TEST(CommandFirmwareDownloadUpdate, EndsWithZeroOnlyWhenTheDeviceIsBackUpToDate) {
    const struct {
        const char* what;
        Version back;
        int exitStatus;
        const char* line;
    } rows[] = {
        {"back on the released version", Version(2, 1, 0, 0), 0, nullptr},
        {"back on its old version", Version(2, 0, 0, 0), 1,
         "--firmware_download_update failed: VANTO-III-FIRMWARE(Stage) came back with version "
         "2.0.0 b0, not the released 2.1.0 b0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        rig.publish(id::VANTO_III_FIRMWARE, "2.1.0 b0", "released.bin");
        FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(2, 0, 0, 0));
        stage.keepStateUntilUpload({4, "Done", 100}, {{{1, "Uploading", 40}, {4, "Done", 100}}});
        stage.setUpload(FakeDevice::Upload::Flash);
        CmdFirmwareDownloadUpdate command(rig.core.get(), "Stage");
        rig.core->sync();
        ASSERT_EQ(runEventLoop([&] { return rebootsOf(stage) == 1 && rig.idle(); }), kStillRunning);
        ProductPtr rebooting = rig.product("Stage");

        rig.addDevice(id::VANTO_III_FIRMWARE, "Neighbour", Version(2, 1, 0, 0));
        EXPECT_EQ(rig.syncAndRun(), kStillRunning);
        EXPECT_EQ(rig.product("Neighbour")->status(), Product::UpToDate);
        EXPECT_EQ(rebooting->status(), Product::DeviceRebooting);
        EXPECT_EQ(runFor(300ms), kStillRunning) << "rebooting is not the end";

        rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", stage, row.back);
        EXPECT_EQ(runEventLoop([] { return false; }), row.exitStatus);
        EXPECT_EQ(command.exitStatus(), row.exitStatus);
        if (row.line) {
            EXPECT_TRUE(rig.loggedError(row.line)) << row.line;
        }
        EXPECT_EQ(rig.commandErrors(), row.line ? 1u : 0u);
        EXPECT_EQ(uploadsTo(stage), 1u);
    }
}

// A cancelled download or update ends the command with 1, and says so: nothing was installed.
TEST(Commands, CancelledWorkEndsWithOne) {
    const struct {
        const char* what;
        Kind kind;
        int cancelledIn;
        const char* line;
    } rows[] = {
        {"--firmware_download_update, while downloading", DownloadUpdate, Product::Downloading,
         "--firmware_download_update failed: cancelled\n"},
        {"--firmware_download_update, while its update waits", DownloadUpdate,
         Product::PendingUpdate, "--firmware_download_update failed: cancelled\n"},
        {"--firmware_update, while its update waits", Update, Product::PendingUpdate,
         "--firmware_update failed: cancelled\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        fixtures::PublishServer::Route route;
        route.body = std::string(64 * 1024, 'r');
        route.stallAfter = row.cancelledIn == Product::Downloading ? 1024 : route.body.size();
        rig.server.setRoute("/released.bin", route);
        rig.server.setBody(kConfPath,
                           publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                              rig.server.url("/released.bin"))}));
        FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
        FakeDevice& ahead = rig.occupyUpdateWorker("Ahead");
        fixtures::Watchdog watchdog(60s, [&] {
            rig.server.release();
            ahead.releaseUpload();
        });
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), "Stage");
        rig.core->sync();
        ProductPtr product = rig.product("Stage");
        ASSERT_EQ(runEventLoop([&] { return product->isStatus(row.cancelledIn); }), kStillRunning);
        rig.core->cancel("Stage"); // the row's "Cancel" link
        EXPECT_EQ(runEventLoop([] { return false; }), 1) << "a cancelled update ended with success";
        EXPECT_EQ(command->exitStatus(), 1);
        EXPECT_TRUE(rig.loggedError(row.line)) << row.line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        EXPECT_EQ(uploadsTo(stage), 0u);
        rig.server.release();
        ahead.releaseUpload();
    }
}

// An application that ends before the command's work, as a closed window ends it, ends with 1
// and says so, wherever the work had got to; the work's own end never reached the loop.
TEST(Commands, AnApplicationThatEndsFirstEndsThemWithOne) {
    enum Stage { NotFound, Downloading, Rebooting };
    const struct {
        const char* what;
        Kind kind;
        Stage stage;
    } rows[] = {
        {"--firmware_download_update, its product not yet found", DownloadUpdate, NotFound},
        {"--firmware_download_update, while downloading", DownloadUpdate, Downloading},
        {"--firmware_download_update, while its device reboots", DownloadUpdate, Rebooting},
        {"--firmware_update, while its device reboots", Update, Rebooting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        fixtures::PublishServer::Route route;
        route.body = std::string(64 * 1024, 'r');
        route.stallAfter = row.stage == Downloading ? 1024 : route.body.size();
        rig.server.setRoute("/released.bin", route);
        rig.server.setBody(kConfPath,
                           publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                              rig.server.url("/released.bin"))}));
        fixtures::Watchdog watchdog(60s, [&] { rig.server.release(); });
        FakeDevice* stage = nullptr;
        if (row.stage != NotFound) {
            stage = &rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
            stage->keepStateUntilUpload({4, "Done", 100},
                                        {{{1, "Uploading", 40}, {4, "Done", 100}}});
            stage->setUpload(FakeDevice::Upload::Flash);
        }
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), "Stage");
        if (row.stage == NotFound) {
            EXPECT_EQ(rig.syncAndRun(), kStillRunning);
        } else {
            ProductPtr product = rig.product("Stage");
            const auto reached = [&] {
                return row.stage == Downloading ? product->isStatus(Product::Downloading)
                                                : rebootsOf(*stage) == 1 && rig.idle();
            };
            rig.core->sync();
            EXPECT_EQ(runEventLoop(reached), kStillRunning);
            ASSERT_TRUE(reached());
            if (row.stage == Rebooting) {
                EXPECT_EQ(product->status(), Product::DeviceRebooting);
            }
        }
        EXPECT_EQ(rig.commandErrors(), 0u);
        EXPECT_EQ(command->exitStatus(), 1);
        const std::string line =
            std::string(row.kind == Update ? "--firmware_update" : "--firmware_download_update") +
            " failed: the application ended before its work did\n";
        EXPECT_TRUE(rig.loggedError(line)) << line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        rig.server.release();
    }
}

// Software "Tool" at 1.0.0.0, with 2.0.0 published with its MD5.
bool addPublishedTool(CommandRig& rig) {
    rig.server.setBody("/tool.pkg", "tool");
    rig.server.setBody(
        kConfPath, publishConf({entry(id::TRAVIK, "2.0.0", "tool.pkg", rig.server.url("/tool.pkg"),
                                      R"(,"MD5":")" + md5Hex("tool") + "\"")}));
    return rig.core->addProduct(id::TRAVIK, "Tool", "", Version(1, 0, 0, 0));
}

// A device that takes the reboot command and is not seen again within its wait ends either
// command with 1: what it shows then is what was known before its reboot, never the command's own
// version. So does one that discovery lost, or a Refresh dropped, and that never came back, though
// its product is gone by the end of the wait.
TEST(Commands, ADeviceNotSeenAgainWithinItsWaitEndsThemWithOne) {
    enum Gone { Announced, Lost, Refreshed };
    const struct {
        const char* what;
        Kind kind;
        std::chrono::milliseconds wait;
        const char* waitText; // as the line gives it
        Gone gone;            // what became of its product while it rebooted
    } rows[] = {
        {"--firmware_download_update", DownloadUpdate, 1s, "1 second", Announced},
        {"--firmware_update", Update, 2s, "2 seconds", Announced},
        {"--firmware_download_update, lost", DownloadUpdate, 1s, "1 second", Lost},
        {"--firmware_update, lost", Update, 1s, "1 second", Lost},
        {"--firmware_update, dropped by a Refresh", Update, 1s, "1 second", Refreshed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineLimits limits = kEngineLimits;
        limits.rebootWait = row.wait;
        const ScopedEngineLimits shorter(limits);
        CommandRig rig;
        rig.publish(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin");
        FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
        stage.keepStateUntilUpload({4, "Done", 100}, {{{1, "Uploading", 40}, {4, "Done", 100}}});
        stage.setUpload(FakeDevice::Upload::Flash);
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), "Stage");
        rig.core->sync();
        if (row.gone != Announced) {
            ASSERT_EQ(runEventLoop([&] {
                          return rebootsOf(stage) == 1 && rig.idle() &&
                                 !rig.core->updateQueue().current();
                      }),
                      kStillRunning);
            if (row.gone == Lost) {
                rig.core->removeProduct("Stage");
            } else {
                rig.core->removeFirmwareProducts();
            }
            ASSERT_FALSE(rig.product("Stage"));
        }
        EXPECT_EQ(runEventLoop([] { return false; }, row.wait + fixtures::kWaitLimit), 1);
        EXPECT_EQ(command->exitStatus(), 1);
        EXPECT_EQ(rebootsOf(stage), 1u);
        const std::string line =
            std::string(row.kind == Update ? "--firmware_update" : "--firmware_download_update") +
            " failed: VANTO-III-FIRMWARE(Stage) was not seen again within " + row.waitText +
            " of its reboot\n";
        EXPECT_TRUE(rig.loggedError(line)) << line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        EXPECT_FALSE(rig.log.contains("0.0.0.0"));
    }
}

// Discovery loses the device while it flashes, so its product is gone once the update has let it
// go: when discovery finds the device after its reboot command, whether or not it lost it again
// meanwhile, it is back, and either command ends with 0 then, not at the end of its wait.
TEST(Commands, ADeviceLostWhileItFlashesEndsThemOnceFoundAgain) {
    const struct {
        const char* what;
        Kind kind;
        bool lostWhileRebooting;
    } rows[] = {
        {"--firmware_update", Update, false},
        {"--firmware_download_update", DownloadUpdate, false},
        {"--firmware_update, lost again while it reboots", Update, true},
        {"--firmware_download_update, lost again while it reboots", DownloadUpdate, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        rig.publish(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin");
        FakeDevice& stage = rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0));
        stage.keepStateUntilUpload({4, "Done", 100}, {{{1, "Uploading", 40}, {4, "Done", 100}}});
        stage.setUpload(FakeDevice::Upload::Flash);
        stage.holdUploadAnswer(0);
        fixtures::Watchdog watchdog(60s, [&] { stage.releaseUpload(); });
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), "Stage");
        rig.core->sync();
        ASSERT_EQ(runEventLoop([&] { return stage.reportsSinceBody() > 0; }), kStillRunning);
        rig.core->removeProduct("Stage");
        stage.releaseUpload();
        // Its removal, waiting for the update, is complete once the update has let it go.
        ASSERT_EQ(runEventLoop(
                      [&] { return rebootsOf(stage) == 1 && rig.idle() && !rig.product("Stage"); }),
                  kStillRunning);
        if (row.lostWhileRebooting) {
            rig.core->removeProduct("Stage");
        }
        EXPECT_EQ(runFor(300ms), kStillRunning) << "rebooting is not the end";

        rig.core->addProduct(id::VANTO_III_FIRMWARE, "Stage", stage.address().c_str(),
                             Version(2, 0, 0, 0));
        rig.core->sync();
        EXPECT_EQ(runEventLoop([] { return false; }, fixtures::kWaitLimit), 0);
        EXPECT_EQ(command->exitStatus(), 0);
        EXPECT_EQ(rig.core->lastReboot(rig.product("Stage")), Core::Reboot::SeenBack);
        EXPECT_EQ(rig.product("Stage")->status(), Product::UpToDate);
        EXPECT_EQ(rig.commandErrors(), 0u);
        EXPECT_EQ(uploadsTo(stage), 1u);
    }
}

// An update asked for one mode of a device that runs both, queued behind an update of its other
// mode: when its turn comes the device is rebooting from that one, so it is skipped, and the
// command ends with 1 once the device is back, saying so.
TEST(Commands, AnUpdateSkippedForTheOtherModesRebootEndsWithOne) {
    const struct {
        const char* what;
        Kind kind;
        const char* line;
    } rows[] = {
        {"--firmware_update", Update,
         "--firmware_update failed: VANTO-III-FIRMWARE-DANTE(dante_Stage) was skipped: its device "
         "was rebooting from another update\n"},
        {"--firmware_download_update", DownloadUpdate,
         "--firmware_download_update failed: VANTO-III-FIRMWARE-DANTE(dante_Stage) was skipped: "
         "its device was rebooting from another update\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        rig.publish(id::VANTO_III_FIRMWARE_DANTE, "2.0.0 b0", "dante.bin");
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), "dante_Stage");
        FakeDevice& device =
            rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0), true);
        fixtures::Watchdog watchdog(60s, [&] { device.releaseUpload(); });
        const ProductPtr companion = rig.product("dante_Stage");
        ASSERT_TRUE(companion);
        rig.updateFromTheWindow("Stage", device);
        // The companion's first evaluated state starts the command, behind that upload.
        EXPECT_EQ(rig.syncAndRun(), kStillRunning);
        ASSERT_EQ(
            runEventLoop([&] { return rig.core->updateQueue().find("dante_Stage") != nullptr; }),
            kStillRunning);
        device.releaseUpload();
        ASSERT_EQ(runEventLoop([&] {
                      return rebootsOf(device) == 1 && rig.idle() &&
                             !rig.core->updateQueue().current() &&
                             companion->isStatus(Product::DeviceRebooting);
                  }),
                  kStillRunning);
        EXPECT_EQ(runFor(300ms), kStillRunning) << "rebooting is not the end";

        rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", device, Version(3, 0, 0, 0));
        EXPECT_EQ(runEventLoop([] { return false; }), 1);
        EXPECT_EQ(command->exitStatus(), 1);
        EXPECT_TRUE(rig.loggedError(row.line)) << row.line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        EXPECT_EQ(uploadsTo(device), 1u);
        EXPECT_EQ(rebootsOf(device), 1u);
    }
}

// While the command's upload runs, the window asks for a "Download & Update" of the device's other
// mode, whose download is slow: when discovery loses the device and finds it again, that download
// still holds the device's products, so it is found as the product it was. It is back all the
// same, on the version it now reports, and the command ends with 0 then, not at the end of its
// wait.
TEST(Commands, ADeviceBackWhileItsOtherModeIsQueuedIsBack) {
    for (Kind kind : {Update, DownloadUpdate}) {
        SCOPED_TRACE(kind == Update ? "--firmware_update" : "--firmware_download_update");
        CommandRig rig;
        fixtures::PublishServer::Route slow;
        slow.body = std::string(64 * 1024, 'd');
        slow.stallAfter = 1024;
        rig.server.setRoute("/dante.bin", slow);
        rig.server.setBody("/released.bin", "released");
        rig.server.setBody(kConfPath,
                           publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                              rig.server.url("/released.bin")),
                                        entry(id::VANTO_III_FIRMWARE_DANTE, "2.0.0 b0", "dante.bin",
                                              rig.server.url("/dante.bin"))}));
        fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
        std::unique_ptr<ICmd> command = makeCommandOf(kind, rig.core.get(), "Stage");
        FakeDevice& device =
            rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0), true);
        fixtures::Watchdog watchdog(60s, [&] {
            device.releaseUpload();
            rig.server.release();
        });
        const ProductPtr companion = rig.product("dante_Stage");
        rig.core->sync();
        ASSERT_EQ(runEventLoop([&] { return uploadsTo(device) == 1; }), kStillRunning);
        companion->setAutoUpdate(true);
        rig.core->requestDownload("dante_Stage");
        ASSERT_EQ(runEventLoop([&] { return companion->isStatus(Product::Downloading); }),
                  kStillRunning);
        ASSERT_TRUE(rig.rebootWhileQueued("Stage", device, Version(2, 0, 0, 0)));
        EXPECT_EQ(runEventLoop([] { return false; }, fixtures::kWaitLimit), 0);
        EXPECT_EQ(rig.core->lastReboot(rig.product("Stage")), Core::Reboot::SeenBack);
        EXPECT_EQ(rig.product("Stage")->version(), Version(2, 0, 0, 0));
        EXPECT_EQ(rig.commandErrors(), 0u);
        EXPECT_EQ(uploadsTo(device), 1u);
        rig.server.release();
    }
}

// The other way round: the command's own download, for the mode the device runs, is slow, and the
// window updates the device's other mode meanwhile. The device is back before that download ends,
// and the command's update, whose turn comes then, still installs the released package it asked
// for, whatever version the device reports now.
TEST(CommandFirmwareDownloadUpdate, ItsDownloadOutlastsTheOtherModesReboot) {
    CommandRig rig;
    fixtures::PublishServer::Route slow;
    slow.body = std::string(64 * 1024, 'd');
    slow.stallAfter = 1024;
    rig.server.setRoute("/dante.bin", slow);
    rig.server.setBody(kConfPath, publishConf({entry(id::VANTO_III_FIRMWARE_DANTE, "2.0.0 b0",
                                                     "dante.bin", rig.server.url("/dante.bin"))}));
    CmdFirmwareDownloadUpdate command(rig.core.get(), "dante_Stage");
    FakeDevice& device =
        rig.addDevice(id::VANTO_III_FIRMWARE, "Stage", Version(1, 0, 0, 0), true, true);
    fixtures::Watchdog watchdog(60s, [&] {
        device.releaseUpload();
        rig.server.release();
    });
    const ProductPtr companion = rig.product("dante_Stage");
    ASSERT_TRUE(companion->isActive());
    rig.core->sync();
    ASSERT_EQ(runEventLoop([&] { return companion->isStatus(Product::Downloading); }),
              kStillRunning);
    rig.updateFromTheWindow("Stage", device);
    ASSERT_TRUE(rig.rebootWhileQueued("Stage", device, Version(3, 0, 0, 0)));
    ASSERT_EQ(rig.core->lastReboot(rig.product("Stage")), Core::Reboot::SeenBack);

    rig.server.release();
    ASSERT_EQ(runEventLoop([&] {
                  flashWhenReported(device);
                  return rebootsOf(device) == 2 && rig.idle();
              }),
              kStillRunning);
    EXPECT_EQ(filesSentTo(device), (std::vector<std::pair<std::string, size_t>>{
                                       {"Stage.bin", 1000}, {"dante.bin", slow.body.size()}}));
    rig.rediscover(id::VANTO_III_FIRMWARE, "Stage", device, Version(2, 0, 0, 0));
    EXPECT_EQ(runEventLoop([] { return false; }), 0);
    EXPECT_EQ(rig.commandErrors(), 0u);
}

// A software package installs through the platform, and its evaluated state comes while its
// queue still holds it: the command ends once the queue has let it go.
TEST(CommandFirmwareDownloadUpdate, SoftwareEndsOnceItsQueueLetsItGo) {
    CommandRig rig;
    ASSERT_TRUE(addPublishedTool(rig));

    CmdFirmwareDownloadUpdate command(rig.core.get(), "Tool");
    // Told after the command: the worker lets the product go a while after its last state change.
    EngineRecorder slowWorker;
    slowWorker.onStatusChanged([](const ProductPtr& product, int state) {
        if (state == Product::UpToDate && product->autoUpdate()) {
            std::this_thread::sleep_for(300ms);
        }
    });
    rig.core->addListener(&slowWorker);
    rig.core->sync();
    EXPECT_EQ(runEventLoop([] { return false; }), 0);
    rig.core->removeListener(&slowWorker);
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.proxy->installs().size(), 1u);
    EXPECT_EQ(rig.product("Tool")->status(), Product::UpToDate);
}

// A failed installation says what the installer returned, not a transfer error's text.
TEST(CommandFirmwareDownloadUpdate, AFailedInstallerIsToldByItsResult) {
    CommandRig rig;
    rig.proxy->setInstallResult([](const fixtures::FakeProxy::Install&) { return 3; });
    ASSERT_TRUE(addPublishedTool(rig));

    CmdFirmwareDownloadUpdate command(rig.core.get(), "Tool");
    rig.core->sync();
    EXPECT_EQ(runEventLoop([] { return false; }), 1);
    EXPECT_EQ(command.exitStatus(), 1);
    EXPECT_TRUE(rig.loggedError("--firmware_download_update failed: TRAVIK(Tool) Software Updater "
                                "Error (3): the installer returned 3\n"));
    EXPECT_EQ(rig.commandErrors(), 1u);
}

// What cannot start ends the application at the product's first evaluated state, with 1, the
// error line and nothing requested.
TEST(Commands, RefusalsEndWithTheirLine) {
    const struct {
        const char* what;
        Kind kind;
        const char* type;
        bool dante;          // the device runs either mode; the command names its companion
        const char* file;    // the package file name of "--firmware_update"
        bool listed;         // the publish configuration has an entry for the type
        const char* missing; // the line names this file in the firmware folder
        const char* line;    // otherwise this line
    } rows[] = {
        // clang-format off
        {"file missing, no publish entry", Update, id::VANTO_III_FIRMWARE, false, "missing.bin",
         false, "missing.bin", nullptr},
        {"file of a Dante companion missing", Update, id::VANTO_III_FIRMWARE, true, "gone.bin",
         true, "gone.bin", nullptr},
        {"not a bare file name", Update, id::VANTO_III_FIRMWARE, false, "../escape.bin", true,
         nullptr, "--firmware_update failed: ../escape.bin does not exist\n"},
        {"a device this cannot update", Update, id::ORVEN_FIRMWARE, false, "orven.bin", true,
         nullptr, "--firmware_update failed: ORVEN-FIRMWARE(Stage) cannot be updated\n"},
        {"software from a file", Update, id::TRAVIK, false, "tool.pkg", true, nullptr,
         "--firmware_update failed: TRAVIK(Stage) is software, which is installed only from a "
         "verified download\n"},
        {"no publish entry", DownloadUpdate, id::VANTO_III_FIRMWARE, false, nullptr, false,
         nullptr, "--firmware_download_update failed: No cloud information\n"},
        {"a device this cannot update, listed", DownloadUpdate, id::ORVEN_FIRMWARE, false, nullptr,
         true, nullptr,
         "--firmware_download_update failed: ORVEN-FIRMWARE(Stage) cannot be updated\n"},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        const std::string listedId = row.type + std::string(row.dante ? "-DANTE" : "");
        rig.server.setBody("/pkg.bin", "package");
        rig.server.setBody(kConfPath, publishConf({}));
        if (row.listed) {
            rig.server.setBody(kConfPath,
                               publishConf({entry(listedId.c_str(), "2.0.0 b0", "pkg.bin",
                                                  rig.server.url("/pkg.bin"))}));
        }
        FakeDevice* device = nullptr;
        if (row.type == id::TRAVIK) {
            ASSERT_TRUE(rig.core->addProduct(row.type, "Stage", "", Version(1, 0, 0, 0)));
        } else {
            device = &rig.addDevice(row.type, "Stage", Version(1, 0, 0, 0), row.dante);
        }
        const char* name = row.dante ? "dante_Stage" : "Stage";
        ASSERT_TRUE(rig.product(name));
        // Files that the refused names would reach.
        fixtures::writeFile(rig.core->folder() + "/escape.bin", "outside");
        fixtures::writeFile(rig.firmwareFile("orven.bin"), "orven");
        fixtures::writeFile(rig.core->folder() + "/Software/tool.pkg", "tool");

        std::unique_ptr<ICmd> command = makeCommandOf(row.kind, rig.core.get(), name, row.file);
        rig.core->sync();
        EXPECT_EQ(runEventLoop([] { return false; }), 1);
        const std::string line =
            row.missing
                ? "--firmware_update failed: " + rig.firmwareFile(row.missing) + " does not exist\n"
                : row.line;
        EXPECT_TRUE(rig.loggedError(line)) << line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        EXPECT_EQ(runFor(50ms), kStillRunning) << "it ends once";
        EXPECT_EQ(command->exitStatus(), 1);
        for (int state : rig.recorder.states(name)) {
            EXPECT_NE(state, Product::PendingDownload);
            EXPECT_NE(state, Product::PendingUpdate);
        }
        if (device) {
            EXPECT_EQ(uploadsTo(*device), 0u);
        }
        EXPECT_TRUE(rig.proxy->installs().empty());
        EXPECT_EQ(rig.server.hits("/pkg.bin"), 0u);
        EXPECT_EQ(fixtures::readFile(rig.core->folder() + "/escape.bin"), "outside");
    }
}

// Notifications for another product, and for its own product in state 0 or 5 to 19, do nothing;
// its next evaluated state is acted on.
TEST(Commands, OnlyTheirProductsEvaluatedStatesCount) {
    for (bool download : {false, true}) {
        SCOPED_TRACE(download ? "--firmware_download_update" : "--firmware_update");
        CommandRig rig;
        ASSERT_TRUE(rig.core->addProduct(id::VANTO_III_FIRMWARE, "Target", "", Version()));
        ASSERT_TRUE(rig.core->addProduct(id::VANTO_III_FIRMWARE, "Other", "", Version()));
        ProductPtr target = rig.product("Target");
        ProductPtr other = rig.product("Other");
        std::unique_ptr<ICmd> command;
        if (download) {
            command = std::make_unique<CmdFirmwareDownloadUpdate>(rig.core.get(), "Target");
        } else {
            command = std::make_unique<CmdFirmwareUpdate>(rig.core.get(), "Target", "absent.bin");
        }
        for (int state = Product::UpToDate; state <= Product::NoCloudInformation; ++state) {
            rig.core->setProductStatus(other, state);
            EXPECT_EQ(runFor(20ms), kStillRunning) << "other product, state " << state;
        }
        for (int state = Product::PendingDownload;
             state <= Product::FirmwareUpdateProgressUnavailable; ++state) {
            rig.core->setProductStatus(target, state);
            EXPECT_EQ(runFor(20ms), kStillRunning) << "state " << state;
        }
        rig.core->setProductStatus(target, Product::None);
        EXPECT_EQ(runFor(20ms), kStillRunning) << "state 0";
        EXPECT_FALSE(rig.log.contains("failed"));
        EXPECT_FALSE(target->cloud());

        rig.core->setProductStatus(target, Product::Evaluate); // no record: 4
        EXPECT_EQ(runEventLoop([] { return false; }), 1);
    }
}

// Work that ends in a failed state ends the application at once, with 1 and one line at level 3
// that names the product, the state it failed in and what its error code means, whatever state
// the product shows by the time the GUI thread looks.
TEST(Commands, FailedWorkEndsWithOneAtOnce) {
    enum Failing { DeviceFails, DownloadFails };
    const struct {
        const char* what;
        Failing kind;
        const char* served; // the package on the server, which its MD5 does not match; none: 404
        int failedState;
        // A sync pass evaluates the product right after its failure, while the GUI thread is
        // busy: the notifications of the work are looked at only afterwards.
        bool evaluatedAtOnce;
        const char* line;
    } rows[] = {
        // clang-format off
        {"the device fails every attempt", DeviceFails, nullptr, Product::FirmwareUpdateError,
         false,
         "--firmware_update failed: VANTO-III-FIRMWARE(Stage) Firmware Update Error (-1): "
         "Unexpected Error\n"},
        {"the package is not on the server", DownloadFails, nullptr, Product::DownloadError,
         false,
         "--firmware_download_update failed: VANTO-III-FIRMWARE(Stage) Download Error (22): "
         "HTTP response code said error\n"},
        {"the package does not match its MD5", DownloadFails, "altered", Product::DownloadError,
         false,
         "--firmware_download_update failed: VANTO-III-FIRMWARE(Stage) Download Error (-11): "
         "Cannot verify downloaded file integrity\n"},
        {"a pass evaluates the failed download", DownloadFails, nullptr, Product::DownloadError,
         true,
         "--firmware_download_update failed: VANTO-III-FIRMWARE(Stage) Download Error (22): "
         "HTTP response code said error\n"},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandRig rig;
        if (row.served) {
            rig.server.setBody("/released.bin", row.served);
        }
        rig.server.setBody(kConfPath,
                           publishConf({entry(id::VANTO_III_FIRMWARE, "2.0.0 b0", "released.bin",
                                              rig.server.url("/released.bin"),
                                              R"(,"MD5":")" + md5Hex("original") + "\"")}));
        const char* name = "Stage";
        FakeDevice& device = rig.addDevice(id::VANTO_III_FIRMWARE, name, Version(1, 0, 0, 0));
        // Each upload is answered once the device has reported its failure, so the engine stores
        // the device's code, not that of an upload it heard nothing about.
        device.keepStateUntilUpload({4, "Done", 100}, {{{1, "Uploading", 40}, {3, "Failed", 0}}});
        device.setUpload(FakeDevice::Upload::Flash);
        std::unique_ptr<ICmd> command;
        if (row.kind == DeviceFails) {
            fixtures::writeFile(rig.firmwareFile("own.bin"), "own");
            command = std::make_unique<CmdFirmwareUpdate>(rig.core.get(), name, "own.bin");
        } else {
            command = std::make_unique<CmdFirmwareDownloadUpdate>(rig.core.get(), name);
        }
        // Told after the command.
        EngineRecorder pass;
        std::atomic<bool> evaluated{false};
        pass.onStatusChanged([&](const ProductPtr& product, int state) {
            if (!row.evaluatedAtOnce) {
                return;
            }
            if (state == Product::PendingDownload) { // on the GUI thread, at the request
                QTimer::singleShot(0,
                                   [&] { fixtures::waitUntil([&] { return evaluated.load(); }); });
            } else if (state == row.failedState) {
                rig.core->setProductStatus(product, Product::Evaluate);
                evaluated = true;
            }
        });
        rig.core->addListener(&pass);
        rig.core->sync();
        EXPECT_EQ(runEventLoop([] { return false; }), 1);
        rig.core->removeListener(&pass);
        const std::vector<int> states = rig.recorder.states(name);
        EXPECT_NE(std::find(states.begin(), states.end(), row.failedState), states.end());
        EXPECT_EQ(runFor(50ms), kStillRunning) << "it ends once";
        EXPECT_EQ(command->exitStatus(), 1);
        EXPECT_TRUE(rig.loggedError(row.line)) << row.line;
        EXPECT_EQ(rig.commandErrors(), 1u);
        EXPECT_EQ(uploadsTo(device), row.kind == DeviceFails ? 3u : 0u);
    }
}

} // namespace
} // namespace zr::portal
