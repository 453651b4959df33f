// A device that took its reboot command after an update is one device, whichever product shows
// it and whichever path acts on it: its product and its Dante companion, and products made anew
// for it by a Refresh, are left alone until discovery has lost it and found it again, or until its
// wait is over, and the end of the wait is told as it is.

#include "SyncFixture.h"

#include "DeviceProtocol.h"
#include "core/Core.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace zr::portal {
namespace {

using fixtures::EngineRecorder;
using fixtures::entry;
using fixtures::FakeDevice;
using fixtures::publishConf;
using fixtures::rebootsOf;
using fixtures::uploadsTo;
using fixtures::waitUntil;
using fixtures::writeFile;
using namespace std::chrono_literals;
using S = Product;

constexpr const char* kConfPath = "/conf/varaPublishConf.json";
constexpr const char* kName = "Stage";
const char* const kDevice = id::VANTO_III_FIRMWARE;

// A device that runs either network mode (RAVENNA AES67 now), with a released firmware for each
// and its package in place; it takes an upload and its reboot command, and stays announced.
struct RebootRig {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    fixtures::PublishServer server{fixtures::PublishServer::Scheme::Http};
    EngineRecorder recorder;
    FakeDevice device;
    std::unique_ptr<Core> core;

    explicit RebootRig(bool published = true) {
        device.setStatusValue("$._modules[0].state.dante_capable", "true");
        device.setStatusValue("$.identity.Dante", "false");
        device.keepStateUntilUpload({}, {{{1, "uploading", 10}, {4, "done", 100}}});
        device.setUpload(FakeDevice::Upload::Flash);
        if (published) {
            server.setBody(kConfPath,
                           publishConf({entry(kDevice, "2.0.0 b0"),
                                        entry(id::VANTO_III_FIRMWARE_DANTE, "2.0.0 b0")}));
        } else {
            server.setBody(kConfPath, "", 404);
        }
        core = fixtures::makeEngine(server.url(kConfPath), recorder);
        found(Version(1, 0, 0, 0));
        writeFile(core->folder() + "/Firmware/pkg.bin", std::string(2048, 'p'));
        if (published) {
            EXPECT_TRUE(core->doSync());
        } else {
            // As --firmware_update gives it: a record of its own, no configuration needed.
            for (const ProductPtr& target : {product(), dante()}) {
                auto record = std::make_shared<Product::Cloud>();
                record->packageFile = "pkg.bin";
                record->version = Version(999, 999, 999, 999);
                target->setCloud(std::move(record));
                core->setProductStatus(target, S::Evaluate);
            }
            EXPECT_FALSE(core->doSync());
        }
    }
    ~RebootRig() { core.reset(); } // before the device goes

    ProductPtr product() const { return core->findProduct(kName); }
    ProductPtr dante() const { return core->findProduct((std::string("dante_") + kName).c_str()); }
    // Discovery reports the device, as it did before the reboot or once it is back.
    void found(const Version& version) {
        core->addProduct(kDevice, kName, device.address().c_str(), version);
    }
    // Flashes target and waits until the device has taken its reboot command.
    void flash(const ProductPtr& target) {
        core->requestUpdate(target);
        ASSERT_TRUE(waitUntil(
            [&] { return target->isStatus(S::DeviceRebooting) && !core->hasPendingUpdates(); }));
    }
};

// Asks for everything the window or a pass could ask of a product of the rebooting device.
void actOn(Core& core, const ProductPtr& target) {
    core.requestUpdate(target);
    core.requestDownload(target->name());
    ASSERT_TRUE(core.doSync());
}

// Flashing one mode reboots the device that runs both: the other product shows it too, and is
// offered no update and given none until the device is back.
TEST(RebootingDevice, IsOneDeviceWhicheverModeWasFlashed) {
    const struct {
        const char* what;
        bool flashDante; // else the product of the mode it runs
    } rows[] = {{"its own mode flashed, the Dante mode asked for", false},
                {"the Dante mode flashed, its own mode asked for", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RebootRig rig;
        const ProductPtr flashed = row.flashDante ? rig.dante() : rig.product();
        const ProductPtr other = row.flashDante ? rig.product() : rig.dante();
        ASSERT_TRUE(flashed && other);
        rig.flash(flashed);
        EXPECT_EQ(other->status(), S::DeviceRebooting);
        rig.recorder.clear();
        actOn(*rig.core, other);
        actOn(*rig.core, flashed);
        EXPECT_EQ(rig.recorder.states(other->name()), std::vector<int>{});
        EXPECT_EQ(rig.recorder.states(flashed->name()), std::vector<int>{});
        EXPECT_FALSE(rig.core->hasPendingDownloads() || rig.core->hasPendingUpdates());
        EXPECT_EQ(uploadsTo(rig.device), 1u);
        EXPECT_EQ(rebootsOf(rig.device), 1u);

        // Lost and found again: the device is back, and both products are evaluated anew.
        rig.core->removeProduct(kName);
        rig.found(Version(2, 0, 0, 0));
        ASSERT_TRUE(rig.core->doSync());
        EXPECT_EQ(rig.core->lastReboot(rig.product()), Core::Reboot::SeenBack);
        for (const ProductPtr& back : {rig.product(), rig.dante()}) {
            SCOPED_TRACE(back->name());
            EXPECT_NE(back->status(), S::DeviceRebooting);
        }
    }
}

// While one product's upload runs, its update is asked for again, cancelled, and asked for once
// more behind another device's: when its turn comes the device is rebooting, and it is skipped.
TEST(RebootingDevice, AnUpdateQueuedBeforeTheRebootIsSkippedAtItsTurn) {
    RebootRig rig;
    FakeDevice neighbour;
    neighbour.keepStateUntilUpload({}, {{{1, "uploading", 10}, {4, "done", 100}}});
    neighbour.setUpload(FakeDevice::Upload::Flash);
    rig.core->addProduct(kDevice, "Neighbour", neighbour.address().c_str(), Version(1, 0, 0, 0));
    const ProductPtr stage = rig.product();
    const ProductPtr other = rig.core->findProduct("Neighbour");
    ASSERT_TRUE(rig.core->doSync());
    rig.device.holdUploadAnswer(0);
    fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { rig.device.releaseUpload(); });
    rig.core->requestUpdate(stage);
    ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() > 0; }));
    rig.core->requestUpdate(stage);
    rig.core->cancel(kName);
    rig.core->requestUpdate(other);
    rig.core->requestUpdate(stage);
    ASSERT_TRUE(rig.core->updateQueue().find(kName)) << "queued again behind the neighbour";
    rig.device.releaseUpload();
    ASSERT_TRUE(waitUntil([&] {
        return !rig.core->hasPendingUpdates() && rebootsOf(neighbour) == 1 &&
               !rig.core->updateQueue().current();
    }));
    EXPECT_EQ(uploadsTo(rig.device), 1u);
    EXPECT_EQ(rebootsOf(rig.device), 1u);
    EXPECT_EQ(stage->status(), S::DeviceRebooting);
    EXPECT_TRUE(
        rig.log.contains("Skipping update VANTO-III-FIRMWARE(Stage): the device is rebooting"));
}

// Discovery loses the device and finds it again while a queue keeps its product registered (its
// Dante mode's update waits behind another device's): that is its return all the same, with the
// version it reports where no queue holds the product, and the update that waited is no longer
// skipped for the reboot.
TEST(RebootingDevice, LostAndFoundWhileItsProductStaysQueuedIsBack) {
    RebootRig rig;
    FakeDevice neighbour;
    neighbour.keepStateUntilUpload({}, {{{1, "uploading", 10}, {4, "done", 100}}});
    neighbour.setUpload(FakeDevice::Upload::Flash);
    neighbour.holdUploadAnswer(0);
    rig.core->addProduct(kDevice, "Neighbour", neighbour.address().c_str(), Version(1, 0, 0, 0));
    ASSERT_TRUE(rig.core->doSync());
    rig.device.holdUploadAnswer(0);
    fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] {
        rig.device.releaseUpload();
        neighbour.releaseUpload();
    });
    const ProductPtr stage = rig.product();
    rig.core->requestUpdate(stage);
    ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() > 0; }));
    rig.core->requestUpdate(rig.core->findProduct("Neighbour"));
    rig.core->requestUpdate(rig.dante());
    rig.device.releaseUpload();
    ASSERT_TRUE(waitUntil([&] { return neighbour.reportsSinceBody() > 0; }));
    ASSERT_TRUE(rig.core->isDeviceRebooting(stage));

    rig.core->removeProduct(kName);
    rig.found(Version(2, 0, 0, 0));
    ASSERT_EQ(rig.product(), stage) << "kept for its queued companion";
    EXPECT_EQ(rig.core->lastReboot(stage), Core::Reboot::SeenBack);
    EXPECT_EQ(stage->status(), S::UpToDate);
    EXPECT_EQ(stage->version(), Version(2, 0, 0, 0));
    EXPECT_EQ(stage->dante()->version(), Version(1, 0, 0, 0)) << "its queue decides by it";
    neighbour.releaseUpload();
    ASSERT_TRUE(waitUntil(
        [&] { return !rig.core->hasPendingUpdates() && !rig.core->updateQueue().current(); }));
    EXPECT_FALSE(rig.log.contains("Skipping update VANTO-III-FIRMWARE-DANTE"));
    EXPECT_EQ(uploadsTo(rig.device), 2u);
}

// What discovery, or the pinger, does about the device while it flashes or reboots.
enum Step {
    Gone,       // discovery no longer announces it
    Unanswered, // it does not answer the pinger, while discovery may still announce it
    // The pinger's request, made while it flashed, ends unanswered only now.
    UnansweredSinceItFlashed,
    Found,          // discovery reports it again, with its old version
    FoundFromBefore // a Refresh, and discovery reports it again from before its reboot
};

void play(RebootRig& rig, Step step, std::chrono::steady_clock::time_point flashing) {
    switch (step) {
    case Gone:
        rig.core->removeProduct(kName);
        break;
    case Unanswered:
        rig.core->removeUnanswered(kName, std::chrono::steady_clock::now());
        break;
    case UnansweredSinceItFlashed:
        rig.core->removeUnanswered(kName, flashing);
        break;
    case FoundFromBefore:
        rig.core->removeFirmwareProducts();
        [[fallthrough]];
    case Found:
        rig.found(Version(1, 0, 0, 0));
        break;
    }
}

// A device that discovery lost while it flashed, and did not find again before its reboot
// command, has been lost already: the first time discovery finds it after the command, it is
// back, whether or not it was lost again meanwhile. One that was found again before the command,
// or that only stopped answering the pinger as it flashed (its web interface is down then, while
// it is still announced), needs a loss after the command: until then a report of it from before
// its reboot is no return.
TEST(RebootingDevice, LostWhileItFlashesIsBackOnceFoundAfterItsCommand) {
    const struct {
        const char* what;
        std::vector<Step> whileFlashing;
        std::vector<Step> whileRebooting;
    } rows[] = {
        {"lost while it flashes", {Gone}, {}},
        {"lost while it flashes, and while it reboots", {Gone}, {Gone}},
        {"lost and found again while it flashes", {Gone, Found}, {FoundFromBefore, Gone}},
        {"unanswered while it flashes, then reported from before its reboot",
         {Unanswered, Unanswered, Unanswered},
         {FoundFromBefore, Unanswered}},
        {"unanswered while it flashes and while it reboots",
         {Unanswered, Unanswered, Unanswered},
         {Unanswered}},
        {"unanswered while it flashes, a request of then told late, then reported from before",
         {Unanswered},
         {UnansweredSinceItFlashed, FoundFromBefore, Unanswered}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RebootRig rig;
        rig.device.holdUploadAnswer(0);
        fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { rig.device.releaseUpload(); });
        const ProductPtr stage = rig.product();
        rig.core->requestUpdate(stage);
        ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() > 0; }));
        const auto flashing = std::chrono::steady_clock::now();
        for (Step step : row.whileFlashing) {
            play(rig, step, flashing);
        }
        ASSERT_EQ(rig.product(), stage) << "kept for its update";
        rig.device.releaseUpload();
        const bool heldAgain = row.whileFlashing.back() == Found;
        // Its removal, waiting for the update, is complete once the update has let it go.
        ASSERT_TRUE(waitUntil([&] {
            return rebootsOf(rig.device) == 1 && !rig.core->hasPendingUpdates() &&
                   static_cast<bool>(rig.product()) == heldAgain;
        }));
        for (Step step : row.whileRebooting) {
            play(rig, step, flashing);
            if (step == FoundFromBefore) {
                EXPECT_EQ(rig.product()->status(), S::DeviceRebooting) << "no return";
            }
        }
        EXPECT_TRUE(rig.core->isDeviceRebooting(stage));
        EXPECT_EQ(rig.core->lastReboot(stage), Core::Reboot::None);

        rig.found(Version(2, 0, 0, 0));
        ASSERT_TRUE(rig.core->doSync());
        const ProductPtr back = rig.product();
        EXPECT_EQ(rig.core->lastReboot(back), Core::Reboot::SeenBack);
        EXPECT_EQ(back->status(), S::UpToDate);
        EXPECT_EQ(back->version(), Version(2, 0, 0, 0));
        EXPECT_NE(back->dante()->status(), S::DeviceRebooting);
        EXPECT_TRUE(rig.log.contains("is back from its reboot"));
        EXPECT_EQ(uploadsTo(rig.device), 1u);
    }
}

// Discovery loses the device before its update begins: while the update waits behind another
// device's, or while its other mode is flashed in vain. It is not announced when it takes its
// reboot command, and the first time discovery finds it afterwards, it is back.
TEST(RebootingDevice, LostBeforeItsUpdateBeginsIsBackOnceFoundAfterItsCommand) {
    const struct {
        const char* what;
        bool behindItsOtherMode; // else behind another device
    } rows[] = {
        {"lost while its update waits behind another device's", false},
        {"lost while its other mode is flashed, three times in vain", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RebootRig rig;
        FakeDevice neighbour;
        neighbour.keepStateUntilUpload({}, {{{1, "uploading", 10}, {4, "done", 100}}});
        neighbour.setUpload(FakeDevice::Upload::Flash);
        neighbour.holdUploadAnswer(0);
        FakeDevice& ahead = row.behindItsOtherMode ? rig.device : neighbour;
        if (row.behindItsOtherMode) {
            const std::vector<FakeDevice::UpdateState> failed = {{3, "failed", 0}};
            rig.device.keepStateUntilUpload(
                {}, {failed, failed, failed, {{1, "uploading", 10}, {4, "done", 100}}});
            rig.device.holdUploadAnswer(0);
        } else {
            rig.core->addProduct(kDevice, "Neighbour", neighbour.address().c_str(),
                                 Version(1, 0, 0, 0));
            ASSERT_TRUE(rig.core->doSync());
        }
        fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { ahead.releaseUpload(); });
        const ProductPtr stage = rig.product();
        rig.core->requestUpdate(row.behindItsOtherMode ? rig.dante()
                                                       : rig.core->findProduct("Neighbour"));
        ASSERT_TRUE(waitUntil([&] { return ahead.reportsSinceBody() > 0; }));
        rig.core->requestUpdate(stage);
        rig.core->removeProduct(kName);
        ASSERT_EQ(rig.product(), stage) << "kept for its update";
        ahead.releaseUpload();
        ASSERT_TRUE(waitUntil([&] {
            return rebootsOf(rig.device) == 1 && !rig.core->hasPendingUpdates() && !rig.product();
        }));
        EXPECT_EQ(uploadsTo(rig.device), row.behindItsOtherMode ? 4u : 1u);
        EXPECT_TRUE(rig.core->isDeviceRebooting(stage));

        rig.found(Version(2, 0, 0, 0));
        ASSERT_TRUE(rig.core->doSync());
        EXPECT_EQ(rig.core->lastReboot(rig.product()), Core::Reboot::SeenBack);
        EXPECT_EQ(rig.product()->status(), S::UpToDate);
    }
}

// A Refresh drops the device's products and discovery reports the device again from before its
// reboot: the products made anew show the reboot and are left alone until it is back.
TEST(RebootingDevice, ARefreshKeepsItRebooting) {
    RebootRig rig;
    rig.flash(rig.product());
    rig.core->removeFirmwareProducts();
    rig.found(Version(1, 0, 0, 0)); // still in the daemon's records, with its old version
    const ProductPtr anew = rig.product();
    ASSERT_TRUE(anew);
    ASSERT_TRUE(anew->dante());
    for (const ProductPtr& shown : {anew, anew->dante()}) {
        SCOPED_TRACE(shown->name());
        EXPECT_EQ(shown->status(), S::DeviceRebooting);
        actOn(*rig.core, shown);
        EXPECT_EQ(shown->status(), S::DeviceRebooting);
    }
    EXPECT_EQ(uploadsTo(rig.device), 1u);
    EXPECT_EQ(rebootsOf(rig.device), 1u);

    rig.core->removeProduct(kName);
    rig.found(Version(2, 0, 0, 0));
    ASSERT_TRUE(rig.core->doSync());
    EXPECT_EQ(rig.product()->status(), S::UpToDate);
}

// When the wait runs out before discovery has lost and found the device, the engine evaluates
// the device's products itself, with or without a publish configuration, and tells that nothing
// came back; a device lost and found, even after its wait, came back.
TEST(RebootingDevice, TheEndOfItsWaitIsToldAsItIs) {
    EngineLimits limits = kEngineLimits;
    limits.rebootWait = fixtures::leeway(1s);
    const ScopedEngineLimits shorter(limits);
    const struct {
        const char* what;
        bool published;
        bool lostMeanwhile;
        int stateAtTheEnd; // of the product that was flashed
    } rows[] = {
        {"with a publish configuration", true, false, S::ReadyToUpdate},
        {"without one", false, false, S::ReadyToUpdate},
        {"lost, and found only after the wait", true, true, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RebootRig rig(row.published);
        const ProductPtr stage = rig.product();
        rig.flash(stage);
        EXPECT_EQ(rig.core->lastReboot(stage), Core::Reboot::None) << "still waited for";
        if (row.lostMeanwhile) {
            rig.core->removeProduct(kName);
        }
        EXPECT_TRUE(
            waitUntil([&] { return rig.core->lastReboot(stage) == Core::Reboot::NotSeenBack; },
                      limits.rebootWait + fixtures::kWaitLimit));
        if (!row.lostMeanwhile) {
            EXPECT_TRUE(waitUntil([&] { return stage->isStatus(row.stateAtTheEnd); }));
            EXPECT_TRUE(waitUntil([&] { return !stage->dante()->isStatus(S::DeviceRebooting); }));
            EXPECT_TRUE(rig.log.contains("was not seen again within its reboot wait"));
            continue;
        }
        rig.found(Version(2, 0, 0, 0));
        EXPECT_EQ(rig.core->lastReboot(rig.product()), Core::Reboot::SeenBack);
    }
}

// How the device's last reboot ended stands while an update of its other mode runs, and once that
// update has failed: only another reboot command begins a new wait.
TEST(RebootingDevice, HowItsRebootEndedStandsUntilItsNextReboot) {
    EngineLimits limits = kEngineLimits;
    limits.rebootWait = fixtures::leeway(1s);
    const ScopedEngineLimits shorter(limits);
    RebootRig rig;
    const std::vector<FakeDevice::UpdateState> failed = {{3, "failed", 0}};
    rig.device.keepStateUntilUpload(
        {}, {{{1, "uploading", 10}, {4, "done", 100}}, failed, failed, failed});
    const ProductPtr stage = rig.product();
    rig.flash(stage);
    ASSERT_TRUE(waitUntil([&] { return rig.core->lastReboot(stage) == Core::Reboot::NotSeenBack; },
                          limits.rebootWait + fixtures::kWaitLimit));

    rig.device.holdUploadAnswer(1);
    fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { rig.device.releaseUpload(); });
    rig.core->requestUpdate(rig.dante());
    // Its first upload is under way, its answer held.
    ASSERT_TRUE(waitUntil([&] {
        return uploadsTo(rig.device) == 2 && rig.dante()->isStatus(S::FirmwareUpdateRequest);
    }));
    EXPECT_EQ(rig.core->lastReboot(stage), Core::Reboot::NotSeenBack) << "while it runs";
    rig.device.releaseUpload();
    ASSERT_TRUE(waitUntil([&] {
        return !rig.core->hasPendingUpdates() && !rig.core->updateQueue().current() &&
               rig.dante()->isStatus(S::FirmwareUpdateError);
    }));
    EXPECT_EQ(uploadsTo(rig.device), 4u);
    EXPECT_EQ(rig.core->lastReboot(stage), Core::Reboot::NotSeenBack) << "once it failed";
}

} // namespace
} // namespace zr::portal
