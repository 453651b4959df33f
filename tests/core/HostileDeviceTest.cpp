// Peers that misbehave the way a new user's network can: replies dripped without end, replies of
// hundreds of megabytes. Every request ends at its limit with no answer, and memory stays flat.

#include "core/Core.h"

#include "DeviceProtocol.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Starts the peak resident size (VmHWM) afresh from the current one.
void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

TEST(HostileDevice, DrippedRepliesEndAtTheirTotalTimeOut) {
    // The same limits with short totals, so that each case takes seconds.
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest.total = 2s;
    limits.publishConf.total = 2s;
    limits.licenceText.total = 2s;
    const ScopedEngineLimits shorter(limits);

    fixtures::TempHome home;
    fixtures::FakeDevice device;
    device.setStatusValue("$.identity.serial", R"("S-1")");
    device.scriptUpdateStates({{1, "Writing", 10}});
    device.setFallbackReply(200, R"({"error":"Success","data":{"state":1}})");
    device.setDrip(true);
    fixtures::PublishServer server;
    fixtures::PublishServer::Route dripped;
    dripped.body = R"({"products":[]})" + std::string(4096, ' ');
    dripped.drip = true;
    server.setRoute("/conf.json", dripped);
    server.setRoute("/licence.txt", dripped);

    Core core;
    auto* proxy = new fixtures::FakeProxy;
    proxy->set(setting::kPublishFile, server.url("/conf.json"));
    core.setProxy(proxy);
    const char* address = device.address().c_str();
    auto product = std::make_shared<Product>(id::KESTAR_FIRMWARE, "dev", address, Version());
    auto licensed = std::make_shared<Product>(id::TRAVIK, "app", "", Version());
    auto record = std::make_shared<Product::Cloud>();
    record->licenseAgreement = server.url("/licence.txt");
    licensed->setCloud(record);

    const struct {
        const char* what;
        std::chrono::milliseconds total;
        std::function<bool()> answered;
    } cases[] = {
        {"status query", limits.deviceRequest.total,
         [&] { return !Core::readDeviceSerial(address, "").empty(); }},
        {"update-state query", limits.deviceRequest.total,
         [&] {
             json::Document document(nullptr, kParseStackBytes);
             return queryUpdateState(document, address, "").state != nullptr;
         }},
        {"fallback update-state query", limits.deviceRequest.total,
         [&] {
             json::Document document(nullptr, kParseStackBytes);
             return queryFallbackUpdateState(document, address, "").state != nullptr;
         }},
        {"command", limits.deviceRequest.total,
         [&] { return core.sendCommand(product, "reboot"); }},
        {"publish configuration", limits.publishConf.total, [&] { return core.doSync(); }},
        {"licence text", limits.licenceText.total,
         [&] {
             std::string text;
             return core.fetchLicenseText(licensed, &text);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        EXPECT_FALSE(c.answered());
        const auto took = Clock::now() - start;
        // Ended by the total: the drip is faster than the stall limit. libcurl's clock may fire
        // a little before ours has seen the whole total go by.
        EXPECT_GE(took, c.total - 100ms);
        EXPECT_LT(took, c.total + fixtures::leeway(1s));
    }
    server.release();
}

// A status reply of 200 MB is refused once it passes the limit: the product gets no serial and
// the engine's memory does not follow the reply.
TEST(HostileDevice, HugeStatusReplyIsCutOffWithMemoryFlat) {
    fixtures::TempHome home;
    fixtures::LogCapture log;
    fixtures::FakeDevice device;
    device.setHugeStatusValue("$.identity.serial", 200 * kMiB);
    Core core;
    // A first request sets up what every later one reuses (libcurl, the fake's worker threads).
    Core::readDeviceName(device.address().c_str(), "");
    resetPeakMemory();
    const long before = statusKiB("VmRSS");
    ASSERT_TRUE(core.addProductFromTxt(
        "Huge", device.address().c_str(),
        {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=1.0"}));
    const long growth = statusKiB("VmHWM") - before;
    std::cout << "peak memory growth on a 200 MB status reply: " << growth << " KiB\n";
    RecordProperty("peakGrowthKiB", std::to_string(growth));

    ProductPtr product = core.findProduct("Huge");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->serial(), "");
    EXPECT_TRUE(log.contains("Reply from " + device.address() + " is over its limit of " +
                             std::to_string(kEngineLimits.deviceRequest.replyBytes) +
                             " bytes: cut off"));
    EXPECT_LT(growth, 32 * 1024) << "KiB: the reply was held in memory";
}

// Replies read into memory stop at their size limit; exactly the limit still counts.
TEST(HostileDevice, ReplySizeLimits) {
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest.replyBytes = 1024;
    limits.publishConf.replyBytes = 64 * kKiB;
    limits.licenceText.replyBytes = 1024;
    const ScopedEngineLimits smaller(limits);

    fixtures::TempHome home;
    fixtures::LogCapture log;
    fixtures::FakeDevice device;
    fixtures::PublishServer server;
    Core core;
    auto* proxy = new fixtures::FakeProxy;
    proxy->set(setting::kPublishFile, server.url("/conf.json"));
    core.setProxy(proxy);
    const char* address = device.address().c_str();
    auto licensed = std::make_shared<Product>(id::TRAVIK, "app", "", Version());
    auto record = std::make_shared<Product::Cloud>();
    record->licenseAgreement = server.url("/licence.txt");
    licensed->setCloud(record);

    // A reply of the given size in bytes, or near it.
    auto serialReply = [&](size_t bytes) {
        const std::string envelope = fixtures::FakeDevice::envelope(R"("")");
        device.setStatusReply("$.identity.serial", 200,
                              fixtures::FakeDevice::envelope(
                                  "\"" + std::string(bytes - envelope.size(), 's') + "\""));
    };
    const struct {
        const char* what;
        std::function<void()> serve;
        std::function<bool()> answered;
        bool expected;
        const char* host;
    } cases[] = {
        {"device reply at the limit", [&] { serialReply(1024); },
         [&] { return !Core::readDeviceSerial(address, "").empty(); }, true, nullptr},
        {"device reply over the limit", [&] { serialReply(1025); },
         [&] { return !Core::readDeviceSerial(address, "").empty(); }, false, address},
        {"publish configuration over the limit",
         [&] { server.setBody("/conf.json", R"({"products":[]})" + std::string(64 * kKiB, ' ')); },
         [&] { return core.doSync() && !core.isUsingLocalFile(); }, false, "127.0.0.1"},
        {"licence text at the limit",
         [&] { server.setBody("/licence.txt", std::string(1024, 'l')); },
         [&] {
             std::string text = "before:";
             return core.fetchLicenseText(licensed, &text) && text.size() == 1031;
         },
         true, nullptr},
        {"licence text over the limit",
         [&] { server.setBody("/licence.txt", std::string(1025, 'l')); },
         [&] {
             std::string text = "before:";
             const bool fetched = core.fetchLicenseText(licensed, &text);
             EXPECT_EQ(text, "before:") << "part of a refused reply";
             return fetched;
         },
         false, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        c.serve();
        EXPECT_EQ(c.answered(), c.expected);
        EXPECT_EQ(log.contains("is over its limit of"), c.host != nullptr);
        if (c.host) {
            EXPECT_TRUE(log.contains(std::string("Reply from ") + c.host + " is over its limit"));
        }
    }
}

} // namespace
} // namespace zr::portal
