#include "QueueSupport.h"

#include "core/Core.h"

#include "DeviceProtocol.h"
#include "core/QtProxy.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/FakeTools.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "support/Log.h"
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using fixtures::cloudRecord;
using fixtures::EngineRecorder;
using fixtures::FakeDevice;
using fixtures::rebootsOf;
using fixtures::uploadsTo;
using fixtures::waitUntil;
using State = FakeDevice::UpdateState;
using Route = FakeDevice::StateRoute;
using Upload = FakeDevice::Upload;
using S = Product;

std::vector<State> script(std::initializer_list<int> states) {
    std::vector<State> result;
    for (int state : states) {
        result.push_back({state, "step " + std::to_string(state), state * 20});
    }
    return result;
}

constexpr int kTransferError = 1000; // stands for "some transfer library code"

// The limits in force, with a device that has said nothing by its answer judged sooner: for
// cases about something else.
EngineLimits withQuickFirstReport() {
    EngineLimits limits = engineLimits();
    limits.firstReportWait = 200ms;
    return limits;
}

size_t stateQueriesTo(const FakeDevice& device) {
    return device.requests().count([](const fixtures::RecordedRequest& r) {
        return r.path == "/commands/get_fwupdate_state" ||
               r.path.find("_firmware_update.state") != std::string::npos;
    });
}

// One device product with its package in place; the engine and the device live per case.
struct FirmwareRig {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    FakeDevice device;
    EngineRecorder recorder;
    std::unique_ptr<Core> core = std::make_unique<Core>();
    ProductPtr product;

    explicit FirmwareRig(size_t packageBytes = 4096) {
        core->addListener(&recorder);
        EXPECT_TRUE(core->addProduct(id::VANTO_III_FIRMWARE, "Stage", device.address().c_str(),
                                     Version(1, 0, 0, 0)));
        product = core->findProduct("Stage");
        product->setCloud(cloudRecord(Version(2, 0, 0, 0), "stage.bin", "", "http://127.0.0.1:9/"));
        fixtures::writeFile(core->localPath(product, true), std::string(packageBytes, 'f'));
        recorder.watch(product);
    }
    ~FirmwareRig() {
        if (core) {
            core->removeListener(&recorder);
        }
    }
};

// Each row drives one Core::update against a scripted device. Held uploads are answered once
// the row's condition for that attempt holds, so the poll has seen what the row scripts.
TEST(FirmwareUpdate, RunsAgainstAScriptedDevice) {
    enum Release { AfterReports, AfterUnavailable };
    struct Row {
        const char* what;
        std::vector<State> script;
        Route route;
        Upload upload;
        Release release;
        std::vector<size_t> reportsBeforeRelease; // cumulative, per attempt
        std::vector<State> scriptForRetry;        // replaces the script after the first attempt
        std::vector<int> states;                  // without ProgressUnavailable
        int seesProgressUnavailable;              // 1 yes, 0 no, -1 either
        int error;
        size_t uploads;
        size_t reboots;
        int result;
        std::vector<std::string> texts; // when given, every state text in order
    };
    constexpr int Request = S::FirmwareUpdateRequest, Uploading = S::FirmwareUploading,
                  Updating = S::FirmwareUpdating, Rebooting = S::DeviceRebooting,
                  Failed = S::FirmwareUpdateError, Retrying = S::FirmwareUpdateRetrying;
    const std::vector<int> threeFailures{Request, Failed,   Retrying, Request,
                                         Failed,  Retrying, Request,  Failed};
    // clang-format off
    const Row rows[] = {
        {"states 1, 2, 4", script({0, 1, 2, 4}), Route::StatusQuery, Upload::Hold, AfterReports,
         {4}, {}, {Request, Uploading, Updating, Rebooting}, 0, 0, 1, 1, 0,
         {"Firmware Update Request", "Firmware Uploading", "Firmware Updating",
          "Device Rebooting"}},
        {"state 3, then a retry", script({0, 3}), Route::StatusQuery, Upload::Hold, AfterReports,
         {2, 5}, script({0, 1, 4}), {Request, Failed, Retrying, Request, Uploading, Rebooting},
         0, 0, 2, 1, 0,
         {"Firmware Update Request", "Firmware Update Error (-1)",
          "Firmware Update Error (-1). Retrying...", "Firmware Update Request",
          "Firmware Uploading", "Device Rebooting"}},
        {"no state ever", {}, Route::StatusQuery, Upload::Hold, AfterUnavailable,
         {}, {}, threeFailures, 1, S::ErrorNoUpdateState, 3, 0, -1, {}},
        {"states on the fallback query only", script({0, 1, 2, 4}), Route::FallbackOnly,
         Upload::Hold, AfterReports,
         {4}, {}, {Request, Uploading, Updating, Rebooting}, 0, 0, 1, 1, 0, {}},
        {"upload refused with 500", {}, Route::StatusQuery, Upload::Refuse, AfterReports,
         {}, {}, threeFailures, -1, S::uploadRefusedError(500), 3, 0, -1, {}},
        {"upload cut", {}, Route::StatusQuery, Upload::Cut, AfterReports,
         {}, {}, threeFailures, -1, kTransferError, 3, 0, -1, {}},
    };
    // clang-format on
    const ScopedEngineLimits quick(withQuickFirstReport());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FirmwareRig rig(256 * 1024);
        FakeDevice& device = rig.device;
        device.scriptUpdateStates(row.script, row.route);
        device.setUpload(row.upload, 500, 64 * 1024);
        if (row.upload == Upload::Hold) {
            // A retry's upload is held again, and scripted anew: 16 is set once the first attempt
            // has heard all it will of the device, before the retry starts.
            rig.recorder.onStatusChanged([&device, &row](const ProductPtr&, int state) {
                if (state == Product::FirmwareUpdateRetrying) {
                    device.setUpload(Upload::Hold);
                    if (!row.scriptForRetry.empty()) {
                        device.scriptUpdateStates(row.scriptForRetry, row.route);
                    }
                }
            });
        }
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        size_t attempt = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (result.wait_for(5ms) != std::future_status::ready) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "update did not finish";
            if (row.upload != Upload::Hold || uploadsTo(device) <= attempt) {
                continue;
            }
            const bool due =
                row.release == AfterUnavailable
                    ? rig.recorder.count("Stage", S::FirmwareUpdateProgressUnavailable) > attempt
                    : device.updateStatesReported() >= row.reportsBeforeRelease.at(attempt);
            if (due) {
                ++attempt;
                device.releaseUpload();
            }
        }
        EXPECT_EQ(result.get(), row.result);
        EXPECT_FALSE(rig.core->isFirmwareUpdateRunning());
        EXPECT_EQ(rig.recorder.states("Stage", S::FirmwareUpdateProgressUnavailable), row.states);
        if (!row.texts.empty()) {
            std::vector<std::string> texts;
            for (const auto& change :
                 rig.recorder.events(EngineRecorder::Kind::ProductStatusChanged, "Stage")) {
                texts.push_back(change.text);
            }
            EXPECT_EQ(texts, row.texts);
        }
        if (row.seesProgressUnavailable >= 0) {
            EXPECT_EQ(rig.recorder.count("Stage", S::FirmwareUpdateProgressUnavailable) > 0,
                      row.seesProgressUnavailable == 1);
        }
        if (row.error == kTransferError) {
            EXPECT_GT(rig.product->error(), 0);
        } else {
            EXPECT_EQ(rig.product->error(), row.error);
        }
        EXPECT_EQ(uploadsTo(device), row.uploads);
        EXPECT_EQ(rebootsOf(device), row.reboots);
        // The poll thread is gone: nothing asks the device any more.
        const size_t asked = stateQueriesTo(device);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(stateQueriesTo(device), asked);
        EXPECT_TRUE(rig.log.contains("Updating firmware VANTO-III-FIRMWARE(Stage):"));
    }
}

// A device keeps showing how its last update ended until a new upload's body has arrived: each
// attempt is judged by what the device reports about that attempt's upload only.
TEST(FirmwareUpdate, JudgedByWhatTheDeviceReportsOfThisUpload) {
    constexpr int Request = S::FirmwareUpdateRequest, Uploading = S::FirmwareUploading,
                  Updating = S::FirmwareUpdating, Rebooting = S::DeviceRebooting,
                  Failed = S::FirmwareUpdateError, Retrying = S::FirmwareUpdateRetrying;
    const State none{0, "", 0};
    const State done{4, "Done", 100};
    const State failed{3, "Failed", 0};
    const std::vector<int> threeFailures{Request, Failed,   Retrying, Request,
                                         Failed,  Retrying, Request,  Failed};
    const struct {
        const char* what;
        State standing;
        std::vector<std::vector<State>> scripts;
        Upload upload;
        std::vector<int> states;
        int error;
        size_t uploads;
        size_t reboots;
        int result;
    } rows[] = {
        {"refuses the first upload, takes the second",
         none,
         {script({1, 3}), script({1, 2, 4})},
         Upload::Flash,
         {Request, Uploading, Failed, Retrying, Request, Uploading, Updating, Rebooting},
         0,
         2,
         1,
         0},
        {"failed an update the day before, takes this one",
         failed,
         {script({1, 2, 4})},
         Upload::Flash,
         {Request, Uploading, Updating, Rebooting},
         0,
         1,
         1,
         0},
        {"fails at once once it has the body",
         done,
         {script({3})},
         Upload::Flash,
         threeFailures,
         S::ErrorDeviceFailed,
         3,
         0,
         -1},
        {"done before, the transfer fails",
         done,
         {script({1, 2, 4})},
         Upload::Cut,
         threeFailures,
         kTransferError,
         3,
         0,
         -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FirmwareRig rig(256 * 1024);
        rig.device.keepStateUntilUpload(row.standing, row.scripts);
        rig.device.setUpload(row.upload);
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        ASSERT_EQ(result.wait_for(fixtures::kWaitLimit * 3), std::future_status::ready);
        EXPECT_EQ(result.get(), row.result);
        EXPECT_EQ(rig.recorder.states("Stage"), row.states);
        if (row.error == kTransferError) {
            EXPECT_GT(rig.product->error(), 0);
        } else {
            EXPECT_EQ(rig.product->error(), row.error);
        }
        EXPECT_EQ(uploadsTo(rig.device), row.uploads);
        EXPECT_EQ(rebootsOf(rig.device), row.reboots);
    }
}

// Only a 2xx answer says that the device took the body. One that answers otherwise took none of
// it, whatever it reports, so the attempt fails with a code that names the status, is retried,
// and the device is not rebooted.
TEST(FirmwareUpdate, ARefusedUploadIsAFailedAttempt) {
    const std::vector<int> threeFailures{S::FirmwareUpdateRequest,  S::FirmwareUpdateError,
                                         S::FirmwareUpdateRetrying, S::FirmwareUpdateRequest,
                                         S::FirmwareUpdateError,    S::FirmwareUpdateRetrying,
                                         S::FirmwareUpdateRequest,  S::FirmwareUpdateError};
    const struct {
        const char* what;
        State standing;            // how its last update ended
        std::vector<State> script; // what it shows once the body is in
        bool heardBeforeAnswer;    // its first answer waits until the engine heard the script
    } kinds[] = {
        {"still shows an earlier update done", {4, "Done", 100}, script({4}), false},
        {"reported 1 for this upload", {}, script({1}), true},
    };
    for (const int status : {500, 413, 401}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::to_string(status) + ", " + kind.what);
            FirmwareRig rig;
            rig.device.keepStateUntilUpload(kind.standing, {kind.script});
            rig.device.setUpload(Upload::Refuse, status);
            if (kind.heardBeforeAnswer) {
                rig.device.holdUploadAnswer(0);
            }
            fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { rig.device.releaseUpload(); });
            std::future<int> result =
                std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
            if (kind.heardBeforeAnswer) {
                ASSERT_TRUE(waitUntil(
                    [&] { return rig.recorder.count("Stage", S::FirmwareUploading) > 0; }));
                rig.device.releaseUpload();
            }
            ASSERT_EQ(result.wait_for(fixtures::kWaitLimit), std::future_status::ready);
            EXPECT_EQ(result.get(), -1);
            EXPECT_EQ(rig.recorder.states("Stage", S::FirmwareUploading), threeFailures);
            EXPECT_EQ(rig.product->error(), S::uploadRefusedError(status));
            EXPECT_EQ(rig.product->stateText(),
                      "Firmware Update Error (" + std::to_string(-1000 - status) + ")");
            EXPECT_EQ(Core::errorText(rig.product->error()),
                      "The device refused the upload (HTTP status " + std::to_string(status) + ")");
            EXPECT_EQ(uploadsTo(rig.device), 3u);
            EXPECT_EQ(rebootsOf(rig.device), 0u);
            EXPECT_TRUE(
                rig.log.contains("Upload to VANTO-III-FIRMWARE(Stage) refused: HTTP status " +
                                 std::to_string(status)));
            EXPECT_FALSE(rig.log.contains("complete"));
        }
    }
}

// A device may answer the upload as soon as the body is in and write its flash afterwards: it is
// followed while it reports working states, and rebooted only once it says it is done, or once
// its time is over; one that says nothing yet is given a few seconds before it counts as having
// reported no update state.
TEST(FirmwareUpdate, ADeviceThatAnswersBeforeItFlashesIsRebootedOnlyOnceDone) {
    const struct {
        const char* what;
        std::vector<State> script; // after the body, one state per query, the last repeating
        std::chrono::milliseconds flashWait;
        std::chrono::milliseconds firstReportWait;
        std::vector<int> states; // without ProgressUnavailable
        size_t uploads;
        size_t reboots;
        int result;
        size_t reportsBeforeTheEnd; // since the last body: the engine followed it that far
    } rows[] = {
        // clang-format off
        {"1, 1, 2, then 4", script({1, 1, 2, 4}), kEngineLimits.flashWait,
         kEngineLimits.firstReportWait,
         {S::FirmwareUpdateRequest, S::FirmwareUploading, S::FirmwareUpdating,
          S::DeviceRebooting}, 1, 1, 0, 4},
        {"nothing at first, then 1 and 4", script({0, 0, 1, 4}), kEngineLimits.flashWait,
         kEngineLimits.firstReportWait,
         {S::FirmwareUpdateRequest, S::FirmwareUploading, S::DeviceRebooting}, 1, 1, 0, 4},
        {"works past its time", script({1}), fixtures::leeway(1s),
         kEngineLimits.firstReportWait,
         {S::FirmwareUpdateRequest, S::FirmwareUploading, S::DeviceRebooting}, 1, 1, 0, 0},
        {"never says anything", script({0}), kEngineLimits.flashWait, 300ms,
         {S::FirmwareUpdateRequest, S::FirmwareUpdateError, S::FirmwareUpdateRetrying,
          S::FirmwareUpdateRequest, S::FirmwareUpdateError, S::FirmwareUpdateRetrying,
          S::FirmwareUpdateRequest, S::FirmwareUpdateError}, 3, 0, -1, 0},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EngineLimits limits = kEngineLimits;
        limits.flashWait = row.flashWait;
        limits.firstReportWait = row.firstReportWait;
        const ScopedEngineLimits rowLimits(limits);
        FirmwareRig rig;
        rig.device.keepStateUntilUpload({}, {row.script});
        rig.device.setUpload(Upload::Accept);
        const auto start = std::chrono::steady_clock::now();
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        ASSERT_EQ(result.wait_for(fixtures::kWaitLimit + row.flashWait), std::future_status::ready);
        EXPECT_EQ(result.get(), row.result);
        EXPECT_EQ(rig.recorder.states("Stage", S::FirmwareUpdateProgressUnavailable), row.states);
        EXPECT_EQ(uploadsTo(rig.device), row.uploads);
        EXPECT_EQ(rebootsOf(rig.device), row.reboots);
        if (row.reportsBeforeTheEnd > 0) {
            EXPECT_EQ(rig.device.reportsSinceBody(), row.reportsBeforeTheEnd);
        }
        if (row.flashWait < kEngineLimits.flashWait) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, row.flashWait);
        }
    }
}

// A device that reports a failure while its upload still waits for the answer shows the error, and
// the window offers "Update" then: the request is absorbed by the queue that still works on the
// product, and changes no state.
TEST(FirmwareUpdate, ARequestWhileItsUploadIsOpenChangesNothing) {
    FirmwareRig rig;
    rig.device.keepStateUntilUpload({}, {script({1, 3}), script({1, 4})});
    rig.device.setUpload(Upload::Flash);
    rig.device.holdUploadAnswer(0);
    fixtures::Watchdog watchdog(fixtures::kWaitLimit, [&] { rig.device.releaseUpload(); });
    rig.core->requestUpdate(rig.product);
    ASSERT_TRUE(waitUntil([&] { return rig.product->isStatus(S::FirmwareUpdateError); }));
    rig.recorder.clear();
    rig.core->requestUpdate(rig.product);
    EXPECT_EQ(rig.recorder.states("Stage"), std::vector<int>{});
    EXPECT_EQ(rig.core->updateQueue().size(), 1u);
    rig.device.releaseUpload();
    ASSERT_TRUE(waitUntil([&] {
        return rig.product->isStatus(S::DeviceRebooting) && !rig.core->updateQueue().current();
    }));
    EXPECT_EQ(uploadsTo(rig.device), 2u) << "the failed attempt's retry";
    EXPECT_EQ(rebootsOf(rig.device), 1u);
}

// Quitting while a device that has answered its upload still flashes: past the upload's grace it
// is left to its flash, not rebooted in the middle of it.
TEST(FirmwareUpdate, QuittingWhileTheDeviceStillFlashesLeavesItToIt) {
    EngineLimits limits = kEngineLimits;
    limits.uploadShutdownGrace = 1s;
    const ScopedEngineLimits shorter(limits);
    FirmwareRig rig;
    rig.device.keepStateUntilUpload({}, {script({1})}); // flashing, and never done
    rig.device.setUpload(Upload::Accept);
    rig.core->requestUpdate(rig.product);
    ASSERT_TRUE(waitUntil([&] { return rig.log.contains("complete"); }));
    rig.core->removeListener(&rig.recorder);
    std::future<void> destroyed = std::async(std::launch::async, [&] { rig.core.reset(); });
    ASSERT_EQ(destroyed.wait_for(limits.uploadShutdownGrace + fixtures::leeway(3s)),
              std::future_status::ready)
        << "shut-down waited for the flash";
    EXPECT_EQ(uploadsTo(rig.device), 1u);
    EXPECT_EQ(rebootsOf(rig.device), 0u);
    EXPECT_EQ(rig.product->error(), Product::NoError);
    EXPECT_TRUE(rig.log.contains(
        "Update of VANTO-III-FIRMWARE(Stage) abandoned while the device still works"));
}

// The device has taken the whole upload and reported progress, but does not take the reboot
// command: the product does not show "Device Rebooting", the update ends failed with a code that
// tells why and a log line, and the firmware is not sent again.
TEST(FirmwareUpdate, RebootNotTakenIsNoReboot) {
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest.total = 2s; // a silent device's answer is given up sooner
    const ScopedEngineLimits shorter(limits);
    const struct {
        const char* what;
        int commandStatus;
        bool silent;
        int error;
        std::string line;
    } rows[] = {
        {"refused with 500", 500, false, S::ErrorRebootRefused, "failed: HTTP status 500"},
        {"never answered", 200, true, 28 /* the transfer library's time-out */,
         "failed: Timeout was reached"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FirmwareRig rig;
        rig.device.keepStateUntilUpload({}, {script({1, 4})});
        rig.device.setUpload(Upload::Hold);
        rig.device.setCommandStatus(row.commandStatus);
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        // State 4 ends the poll: from then on only the reboot command goes to the device.
        ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() >= 2; }));
        rig.device.setSilent(row.silent);
        rig.device.releaseUpload();
        ASSERT_EQ(result.wait_for(limits.deviceRequest.total + fixtures::leeway(2s)),
                  std::future_status::ready);
        EXPECT_EQ(result.get(), -1);
        EXPECT_EQ(rig.recorder.states("Stage"),
                  (std::vector<int>{S::FirmwareUpdateRequest, S::FirmwareUploading,
                                    S::FirmwareUpdateError}));
        EXPECT_EQ(rig.product->error(), row.error);
        EXPECT_EQ(uploadsTo(rig.device), 1u);
        EXPECT_EQ(rebootsOf(rig.device), 1u);
        EXPECT_TRUE(rig.log.contains("Reboot command to VANTO-III-FIRMWARE(Stage) " + row.line));
        EXPECT_FALSE(rig.log.contains("Device Rebooting"));
        EXPECT_FALSE(rig.core->isFirmwareUpdateRunning());
    }
}

// Unanswered cycles pause instead of flooding the device, and the pause after an answered
// status query ends as soon as the upload has returned.
TEST(FirmwareUpdate, PollPacing) {
    {
        SCOPED_TRACE("neither query answered");
        FirmwareRig rig;
        rig.device.setUpload(Upload::Hold);
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        ASSERT_TRUE(waitUntil(
            [&] { return rig.recorder.count("Stage", S::FirmwareUpdateProgressUnavailable) > 0; }));
        const size_t before = stateQueriesTo(rig.device);
        std::this_thread::sleep_for(1500ms);
        const size_t during = stateQueriesTo(rig.device) - before;
        EXPECT_EQ(rig.recorder.count("Stage", S::FirmwareUpdateProgressUnavailable), 1u)
            << "set once while it lasts";
        rig.device.setUpload(Upload::Accept);
        rig.device.releaseUpload();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        // Two queries a cycle, one cycle per 250 ms pause at most.
        EXPECT_GE(during, 2u);
        EXPECT_LE(during, 16u);
    }
    {
        SCOPED_TRACE("status query answered with state 2 every time");
        FirmwareRig rig;
        rig.device.keepStateUntilUpload({}, {script({2})});
        rig.device.setUpload(Upload::Hold);
        std::future<int> result =
            std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
        ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() >= 2; }));
        const size_t reports = rig.device.reportsSinceBody();
        ASSERT_TRUE(waitUntil([&] { return rig.device.reportsSinceBody() > reports; }));
        // The poll has just begun its 1000 ms pause.
        const auto released = std::chrono::steady_clock::now();
        rig.device.releaseUpload();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms);
        EXPECT_EQ(result.get(), 0);
        EXPECT_EQ(rig.recorder.count("Stage", Product::FirmwareUpdating), 1u);
        const auto progress =
            rig.recorder.events(EngineRecorder::Kind::FirmwareUpdateProgress, "Stage");
        // Every report but the last, the look after its answer, which finds it done.
        EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                                [](const EngineRecorder::Event& e) { return e.state == 2; }),
                  static_cast<std::ptrdiff_t>(rig.device.reportsSinceBody()) - 1);
        EXPECT_EQ(rebootsOf(rig.device), 1u);
    }
}

// Holds the uploading thread at the line it logs as an attempt begins.
void slowAttemptLine(int, const char* line) {
    if (std::string(line).find("Updating firmware") != std::string::npos) {
        std::this_thread::sleep_for(500ms);
    }
}

// An attempt shows its request before its poll reports anything, however late the uploading
// thread gets there: the request never hides what the device has told.
TEST(FirmwareUpdate, PollReportsFollowTheRequest) {
    const ScopedEngineLimits quick(withQuickFirstReport());
    FirmwareRig rig;
    rig.device.setUpload(Upload::Hold);
    setSystemLogWriter(&slowAttemptLine);
    std::future<int> result =
        std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
    ASSERT_TRUE(waitUntil([&] {
        return uploadsTo(rig.device) == 1 &&
               rig.recorder.count("Stage", S::FirmwareUpdateProgressUnavailable) > 0;
    }));
    rig.device.setUpload(Upload::Accept);
    rig.device.releaseUpload();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    setSystemLogWriter(nullptr);
    const std::vector<int> states = rig.recorder.states("Stage");
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], S::FirmwareUpdateRequest);
    EXPECT_EQ(states[1], S::FirmwareUpdateProgressUnavailable);
}

// A firmware upload already under way runs to its end while the engine shuts down, but no
// further attempt starts.
TEST(FirmwareUpdate, ShutDownLetsTheRunningUploadFinish) {
    const struct {
        const char* what;
        std::vector<State> script;
        size_t reboots;
    } rows[] = {{"device reports progress", script({1}), 1}, {"device reports nothing", {}, 0}};
    const ScopedEngineLimits quick(withQuickFirstReport());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FirmwareRig rig;
        rig.device.scriptUpdateStates(row.script);
        rig.device.setUpload(Upload::Hold);
        rig.core->requestUpdate(rig.product);
        ASSERT_TRUE(waitUntil([&] { return uploadsTo(rig.device) == 1; }));
        rig.core->removeListener(&rig.recorder);
        std::future<void> destroyed = std::async(std::launch::async, [&] { rig.core.reset(); });
        EXPECT_EQ(destroyed.wait_for(300ms), std::future_status::timeout)
            << "shut-down did not wait for the upload";
        rig.device.releaseUpload();
        ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(uploadsTo(rig.device), 1u);
        EXPECT_EQ(rebootsOf(rig.device), row.reboots);
    }
}

std::atomic<Core*> g_quitting{nullptr};

// Quitting begins the moment the upload has completed.
void quitAtUploadEnd(int, const char* line) {
    if (std::string(line).find("Upload to VANTO-III-FIRMWARE(Stage) complete") !=
        std::string::npos) {
        g_quitting.load()->stop();
    }
}

// An upload that completed earns its reboot, even when quitting's grace has just run out.
TEST(FirmwareUpdate, QuittingAsTheUploadEndsStillReboots) {
    EngineLimits limits = kEngineLimits;
    limits.uploadShutdownGrace = 0s; // over as soon as quitting begins
    const ScopedEngineLimits shorter(limits);
    FirmwareRig rig;
    rig.device.scriptUpdateStates(script({1}));
    rig.device.setUpload(Upload::Hold);
    g_quitting = rig.core.get();
    setSystemLogWriter(&quitAtUploadEnd);
    std::future<int> result =
        std::async(std::launch::async, [&] { return rig.core->update(rig.product); });
    ASSERT_TRUE(waitUntil([&] { return rig.recorder.count("Stage", S::FirmwareUploading) > 0; }));
    rig.device.releaseUpload();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    setSystemLogWriter(nullptr);
    g_quitting = nullptr;
    EXPECT_TRUE(rig.core->isStopping());
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(rebootsOf(rig.device), 1u);
    EXPECT_EQ(
        rig.recorder.states("Stage"),
        (std::vector<int>{S::FirmwareUpdateRequest, S::FirmwareUploading, S::DeviceRebooting}));
}

// An upload that the device accepts and never answers holds shut-down for its grace only: then it
// is abandoned, the device is not rebooted, and the product is evaluated.
TEST(FirmwareUpdate, ShutDownAbandonsASilentUploadAfterItsGrace) {
    EngineLimits limits = kEngineLimits;
    limits.uploadShutdownGrace = 1s;
    const ScopedEngineLimits shorter(limits);
    FirmwareRig rig;
    rig.device.scriptUpdateStates(script({1}));
    rig.device.setUpload(Upload::Hold); // and never released
    rig.core->requestUpdate(rig.product);
    ASSERT_TRUE(waitUntil(
        [&] { return uploadsTo(rig.device) == 1 && rig.device.updateStatesReported() > 0; }));
    rig.core->removeListener(&rig.recorder);
    const auto start = std::chrono::steady_clock::now();
    std::future<void> destroyed = std::async(std::launch::async, [&] { rig.core.reset(); });
    ASSERT_EQ(destroyed.wait_for(limits.uploadShutdownGrace + fixtures::leeway(2s)),
              std::future_status::ready)
        << "shut-down waited for the silent upload";
    EXPECT_GE(std::chrono::steady_clock::now() - start, limits.uploadShutdownGrace);
    EXPECT_EQ(uploadsTo(rig.device), 1u);
    EXPECT_EQ(rebootsOf(rig.device), 0u);
    EXPECT_EQ(rig.product->status(), Product::ReadyToUpdate);
    EXPECT_EQ(rig.product->error(), Product::NoError);
    EXPECT_TRUE(rig.log.contains("Upload to VANTO-III-FIRMWARE(Stage) abandoned: shutting down"));
}

TEST(FirmwareUpdate, ProductsThatAreNotInstalledHere) {
    const struct {
        const char* what;
        const char* type;
        Version cloudVersion;
    } rows[] = {
        {"older device family", id::VANTO_FIRMWARE, Version(2, 0, 0, 0)},
        {"ORVEN device", id::ORVEN_FIRMWARE, Version(2, 0, 0, 0)},
        {"up to date", id::VANTO_III_FIRMWARE, Version(1, 0, 0, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::TempHome home;
        fixtures::LogCapture log;
        FakeDevice device;
        Core core;
        auto product = std::make_shared<Product>(row.type, "Quiet", device.address().c_str(),
                                                 Version(1, 0, 0, 0));
        product->setCloud(cloudRecord(row.cloudVersion, "q.bin", "", "http://127.0.0.1:9/"));
        product->setStatus(Product::PendingUpdate);
        EXPECT_EQ(core.update(product), 0);
        EXPECT_EQ(product->status(), Product::PendingUpdate);
        EXPECT_EQ(device.requests().all().size(), 0u);
        EXPECT_FALSE(core.isFirmwareUpdateRunning());
    }
}

// --- software ---------------------------------------------------------------------------------

struct SoftwareRig : fixtures::EngineRig {
    static constexpr const char* kPackage = "package bytes";

    ProductPtr add(const char* name, const std::string& link, const std::string& md5,
                   bool packageOnDisk = true) {
        ProductPtr product = EngineRig::add(name, link, md5, id::KESTAR_REMOTE_CONTROLLER);
        if (packageOnDisk) {
            // Put there a while ago: a check keeps what it read of it.
            fixtures::writeFile(core.localPath(product, true), kPackage);
            fixtures::setMtime(core.localPath(product, true), 3600);
        }
        return product;
    }
};

TEST(SoftwareUpdate, InstallsThroughTheProxy) {
    const std::string good = md5Hex(SoftwareRig::kPackage);
    const std::string http = "http://127.0.0.1:9/p.pkg";
    const std::string https = "https://127.0.0.1:9/p.pkg";
    const struct {
        const char* what;
        std::string link;
        std::string md5;
        std::string location;
        int installResult;
        std::vector<int> states;
        int error;
        bool installs;
        std::string destination;
    } rows[] = {
        // clang-format off
        {"over https, no MD5", https, "", "", 0,
         {S::SoftwareUpdating, S::ReadyToUpdate, S::UpToDate}, 0, true, ""},
        {"MD5 checked, bundle name completed", http, good, "/opt/apps/Kestar Remote", 0,
         {S::VerifyingMd5, S::SoftwareUpdating, S::ReadyToUpdate, S::UpToDate}, 0, true,
         "/opt/apps/Kestar Remote.app"},
        {"installer fails", http, good, "/opt/apps/Tool.app", 5,
         {S::VerifyingMd5, S::SoftwareUpdating, S::ReadyToUpdate, S::SoftwareUpdaterError}, 5,
         true, "/opt/apps/Tool.app"},
        {"neither MD5 nor https", http, "", "", 0,
         {S::SoftwareUpdaterError}, S::ErrorIntegrity, false, ""},
        {"MD5 does not match", http, md5Hex("other"), "", 0,
         {S::VerifyingMd5, S::SoftwareUpdaterError}, S::ErrorIntegrity, false, ""},
        // clang-format on
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SoftwareRig rig;
        ProductPtr product = rig.add("Remote", row.link, row.md5);
        product->setLocation(row.location);
        const int result = row.installResult;
        rig.proxy->setInstallResult(
            [result](const fixtures::FakeProxy::Install&) { return result; });
        const int expected = row.installs ? row.installResult : S::ErrorIntegrity;
        EXPECT_EQ(rig.core.update(product), expected);
        EXPECT_EQ(rig.recorder.states("Remote"), row.states);
        EXPECT_EQ(product->error(), row.error);
        const auto installs = rig.proxy->installs();
        ASSERT_EQ(installs.size(), row.installs ? 1u : 0u);
        if (row.installs) {
            EXPECT_EQ(installs[0].package, rig.core.localPath(product, true));
            EXPECT_EQ(installs[0].destination, row.destination);
            EXPECT_TRUE(rig.log.contains("Install software exit code " +
                                         std::to_string(row.installResult)));
        }
        EXPECT_EQ(product->version() == Version(2, 0, 0, 0),
                  row.installResult == 0 && row.installs);
    }
}

// A published MD5 of "OK" vouches for nothing, as none published does: a package fetched over
// plain HTTP with it is not installed. The publish record is the one a sync pass reads.
TEST(SoftwareUpdate, PublishedOkIsNoMd5) {
    const std::string http = "http://127.0.0.1:9/pkg.bin";
    const std::string https = "https://127.0.0.1:9/pkg.bin";
    const struct {
        const char* what;
        std::string link;
        std::string md5;
        bool installs;
    } rows[] = {
        {"\"OK\" over http", http, "OK", false},
        {"\"OK\" over https", https, "OK", true},
        {"checked over http", http, md5Hex(SoftwareRig::kPackage), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SoftwareRig rig;
        fixtures::PublishServer server;
        server.setBody("/conf.json", std::string(R"({"products":[{"ID":")") +
                                         id::KESTAR_REMOTE_CONTROLLER +
                                         R"(","IV":"2.0.0 b0","IF":"pkg.bin","LK":")" + row.link +
                                         R"(","MD5":")" + row.md5 + R"("}]})");
        rig.proxy->set(setting::kPublishFile, server.url("/conf.json"));
        ProductPtr product = rig.add("Remote", "", "", false);
        ASSERT_TRUE(rig.core.doSync());
        ASSERT_EQ(product->cloud()->link, row.link);
        const std::string path = rig.core.localPath(product, true);
        fixtures::writeFile(path, SoftwareRig::kPackage);
        fixtures::setMtime(path, 3600);
        EXPECT_EQ(rig.core.update(product), row.installs ? 0 : S::ErrorIntegrity);
        EXPECT_EQ(rig.proxy->installs().size(), row.installs ? 1u : 0u);
        EXPECT_EQ(product->error(), row.installs ? 0 : S::ErrorIntegrity);
    }
}

TEST(SoftwareUpdate, NoProxyOrNothingNewerChangesNothing) {
    {
        fixtures::TempHome home;
        Core core;
        auto product = std::make_shared<Product>(id::TRAVIK, "T", "", Version(1, 0, 0, 0));
        product->setCloud(cloudRecord(Version(2, 0, 0, 0), "t.pkg", "", "https://x/t.pkg"));
        EXPECT_EQ(core.update(product), 0);
        EXPECT_EQ(product->status(), Product::None);
    }
    {
        SoftwareRig rig;
        ProductPtr product = rig.add("Same", "https://x/s.pkg", "");
        product->setVersion(Version(2, 0, 0, 0));
        rig.core.requestUpdate(product);
        ASSERT_TRUE(waitUntil([&] { return !rig.core.hasPendingUpdates(); }));
        EXPECT_TRUE(rig.log.contains("Skipping update KESTAR-REMOTE-CONTROLLER(Same): No cloud"));
        EXPECT_EQ(product->status(), Product::PendingUpdate);
        EXPECT_TRUE(rig.proxy->installs().empty());
    }
}

// An installer result of 1 empties both queues; what waited there is evaluated again instead of
// showing a pending state for ever.
TEST(SoftwareUpdate, InstallerResultOneEmptiesBothQueues) {
    SoftwareRig rig;
    fixtures::PublishServer server;
    fixtures::PublishServer::Route stalled;
    stalled.body = std::string(64 * 1024, 's');
    stalled.stallAfter = 1024;
    server.setRoute("/running.pkg", stalled);
    server.setBody("/waiting.pkg", "w");

    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    rig.proxy->setInstallResult([opened](const fixtures::FakeProxy::Install&) {
        opened.wait();
        return 1;
    });
    ProductPtr installer = rig.add("Installer", "https://127.0.0.1:9/i.pkg", "");
    ProductPtr running = rig.add("Running", server.url("/running.pkg"), "", false);
    ProductPtr waiting = rig.add("Waiting", server.url("/waiting.pkg"), "", false);
    ProductPtr queued = rig.add("Queued", "https://127.0.0.1:9/q.pkg", "", false);

    rig.core.requestDownload("Running");
    ASSERT_TRUE(waitUntil([&] { return running->isStatus(Product::Downloading); }));
    rig.core.requestDownload("Waiting");
    rig.core.requestUpdate(installer);
    ASSERT_TRUE(waitUntil([&] { return installer->isStatus(Product::SoftwareUpdating); }));
    rig.core.requestUpdate(queued);
    EXPECT_EQ(waiting->status(), Product::PendingDownload);
    EXPECT_EQ(queued->status(), Product::PendingUpdate);

    gate.set_value();
    ASSERT_TRUE(waitUntil([&] {
        return !rig.core.hasPendingDownloads() && !rig.core.hasPendingUpdates() &&
               running->isStatus(Product::ReadyToDownload);
    }));
    EXPECT_EQ(installer->status(), Product::SoftwareUpdaterError);
    EXPECT_EQ(installer->error(), 1);
    EXPECT_EQ(waiting->status(), Product::ReadyToDownload);
    EXPECT_EQ(queued->status(), Product::ReadyToDownload);
    EXPECT_EQ(running->error(), 0) << "an aborted download keeps no error";
    EXPECT_EQ(rig.proxy->installs().size(), 1u);
    EXPECT_EQ(server.hits("/waiting.pkg"), 0u);
    server.release();
}

// Linux has neither hdiutil nor open: the installation fails with a log line.
TEST(SoftwareUpdate, FailsWithoutThePlatformInstallers) {
    for (const char* package : {"Tool.pkg", "Tool.dmg"}) {
        SCOPED_TRACE(package);
        fixtures::TempHome home;
        fixtures::FakeTools noTools(false); // PATH holds nothing
        fixtures::LogCapture log;
        EngineRecorder recorder;
        Core core;
        core.setProxy(new QtProxy);
        core.addListener(&recorder);
        ASSERT_TRUE(core.addProduct(id::TRAVIK, "Tool", "", Version(1, 0, 0, 0)));
        ProductPtr product = core.findProduct("Tool");
        product->setCloud(cloudRecord(Version(2, 0, 0, 0), package, "", "https://x/p"));
        fixtures::writeFile(core.localPath(product, true), "image");
        recorder.watch(product);
        EXPECT_NE(core.update(product), 0);
        EXPECT_EQ(product->status(), Product::SoftwareUpdaterError);
        EXPECT_NE(product->error(), 0);
        EXPECT_TRUE(log.contains("could not be started"));
        core.removeListener(&recorder);
    }
}

} // namespace
} // namespace zr::portal
