#pragma once

// Helpers shared by the queue, download and update tests.

#include "core/Core.h"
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

namespace zr::portal::testing {

using namespace std::chrono_literals;

// Records every state a product passes through, with the error it had then, and the download
// progress reported for it. Notifications come from worker and poll threads.
class StateRecorder : public Core::Listener {
public:
    struct Change {
        int state;
        int error;
        std::string text;
    };

    void watch(const ProductPtr& product) {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_[product->name()] = product;
    }
    // Runs on the notifying thread after the change was recorded.
    void onChange(std::function<void(const ProductPtr&, int state)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Change> changes(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = changes_.find(name);
        return it == changes_.end() ? std::vector<Change>() : it->second;
    }
    std::vector<int> states(const std::string& name, int leaveOut = -1) const {
        std::vector<int> result;
        for (const Change& change : changes(name)) {
            if (change.state != leaveOut) {
                result.push_back(change.state);
            }
        }
        return result;
    }
    size_t count(const std::string& name, int state) const {
        size_t n = 0;
        for (const Change& change : changes(name)) {
            n += change.state == state;
        }
        return n;
    }
    std::vector<float> fractions(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fractions_.find(name);
        return it == fractions_.end() ? std::vector<float>() : it->second;
    }
    size_t progressReports(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = progressReports_.find(name);
        return it == progressReports_.end() ? 0 : it->second;
    }
    std::vector<std::string> removed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }

    void productStatusChanged(Core*, const char* name) override {
        std::function<void(const ProductPtr&, int)> hook;
        ProductPtr product;
        int state = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watched_.find(name);
            if (it == watched_.end()) {
                return;
            }
            product = it->second;
            state = product->status();
            changes_[name].push_back({state, product->error(), product->stateText()});
            hook = hook_;
        }
        if (hook) {
            hook(product, state);
        }
    }
    void downloadProgress(Core*, const char* name, const char*, const float& fraction) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fractions_[name].push_back(fraction);
    }
    void firmwareUpdateProgress(Core*, const char* name, int, const char*, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++progressReports_[name];
    }
    void productRemoved(Core*, ProductPtr product) override {
        std::lock_guard<std::mutex> lock(mutex_);
        removed_.emplace_back(product->name());
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ProductPtr> watched_;
    std::map<std::string, std::vector<Change>> changes_;
    std::map<std::string, std::vector<float>> fractions_;
    std::map<std::string, size_t> progressReports_;
    std::vector<std::string> removed_;
    std::function<void(const ProductPtr&, int)> hook_;
};

inline Product::CloudPtr cloudRecord(const Version& version, const std::string& packageFile,
                                     const std::string& md5, const std::string& link,
                                     const std::string& licence = {}) {
    auto record = std::make_shared<Product::Cloud>();
    record->version = version;
    record->packageFile = packageFile;
    record->md5 = md5;
    record->link = link;
    record->licenseAgreement = licence;
    return record;
}

using fixtures::waitUntil;

// Settled: not waiting in or being worked on by either queue.
inline bool isSettled(int state) {
    return state == Product::UpToDate || state == Product::ReadyToDownload ||
           state == Product::ReadyToUpdate || state == Product::NoCloudInformation ||
           state == Product::DownloadError || state == Product::SoftwareUpdaterError ||
           state == Product::FirmwareUpdateError || state == Product::DeviceRebooting;
}

// An engine with a recording installer and a state recorder. Products added here are software
// kinds, so a hand-over to the update queue installs through the proxy.
struct EngineBench {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    StateRecorder recorder;
    fixtures::FakeProxy* proxy = new fixtures::FakeProxy;
    Core core;

    EngineBench() {
        core.setProxy(proxy);
        core.addListener(&recorder);
    }
    ~EngineBench() { core.removeListener(&recorder); }

    ProductPtr add(const char* name, const std::string& link, const std::string& md5,
                   const char* type = id::TRAVIK) {
        EXPECT_TRUE(core.addProduct(type, name, "", Version(1, 0, 0, 0)));
        ProductPtr product = core.findProduct(name);
        product->setCloud(cloudRecord(Version(2, 0, 0, 0), std::string(name) + ".pkg", md5, link));
        recorder.watch(product);
        return product;
    }
    bool idle() { return !core.hasPendingDownloads() && !core.hasPendingUpdates(); }
    bool settle(const ProductPtr& product) {
        return waitUntil([&] { return idle() && isSettled(product->status()); });
    }
    bool packageExists(const ProductPtr& product) {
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

} // namespace zr::portal::testing
