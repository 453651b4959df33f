#pragma once

// What the queue, download and update tests share.

#include "core/Core.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

inline std::shared_ptr<zr::portal::Product::Cloud>
cloudRecord(const Version& version, const std::string& packageFile, const std::string& md5,
            const std::string& link, const std::string& licence = {}) {
    auto record = std::make_shared<zr::portal::Product::Cloud>();
    record->version = version;
    record->packageFile = packageFile;
    record->md5 = md5;
    record->link = link;
    record->licenseAgreement = licence;
    return record;
}

// Settled: not waiting in or being worked on by either queue.
inline bool isSettled(int state) {
    using zr::portal::Product;
    return state == Product::UpToDate || state == Product::ReadyToDownload ||
           state == Product::ReadyToUpdate || state == Product::NoCloudInformation ||
           state == Product::DownloadError || state == Product::SoftwareUpdaterError ||
           state == Product::FirmwareUpdateError || state == Product::DeviceRebooting;
}

// An engine with a recording installer and a recorder of its notifications. Products added here
// are software kinds, so a hand-over to the update queue installs through the proxy.
struct EngineRig {
    TempHome home;
    LogCapture log;
    EngineRecorder recorder;
    FakeProxy* proxy = new FakeProxy;
    zr::portal::Core core;

    EngineRig() {
        core.setProxy(proxy);
        core.addListener(&recorder);
    }
    ~EngineRig() { core.removeListener(&recorder); }

    zr::portal::ProductPtr add(const char* name, const std::string& link, const std::string& md5,
                               const char* type = zr::portal::id::TRAVIK) {
        EXPECT_TRUE(core.addProduct(type, name, "", Version(1, 0, 0, 0)));
        zr::portal::ProductPtr product = core.findProduct(name);
        product->setCloud(cloudRecord(Version(2, 0, 0, 0), std::string(name) + ".pkg", md5, link));
        recorder.watch(product);
        return product;
    }
    bool idle() { return !core.hasPendingDownloads() && !core.hasPendingUpdates(); }
    bool settle(const zr::portal::ProductPtr& product) {
        return waitUntil([&] { return idle() && isSettled(product->status()); });
    }
    bool packageExists(const zr::portal::ProductPtr& product) {
        return boost::filesystem::exists(core.localPath(product, true));
    }
};

// For a watchdog: a deadlock ends the run as a named failure instead of hanging it.
inline std::function<void()> abortAsHung(const char* what) {
    return [what] {
        fprintf(stderr, "watchdog: %s did not finish (deadlock?)\n", what);
        fflush(stderr);
        std::abort();
    };
}

} // namespace fixtures
