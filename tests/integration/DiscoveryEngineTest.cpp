// A device announced on the network becomes a product of the engine, and leaves it again when
// its announcement goes: discovery's listener hands each report to the engine directly.

#include "core/Core.h"

#include "DeviceProtocol.h"
#include "fixtures/AnnouncedDevice.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"
#include "zeroconf/zeroconf.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <unistd.h>

namespace zr::portal {
namespace {

using fixtures::AnnouncedDevice;

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Hands this test's reports to the engine until detached. The daemon is shared with tests running
// beside this one, so reports of devices without the test's tag are dropped; and a resolution may
// outlive its browse, so detach waits for a report under way and lets none through afterwards.
class EngineFeed : public zeroconf::browser_listener {
public:
    EngineFeed(Core& core, std::string tag) : core_(&core), tag_(std::move(tag)) {}
    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        core_ = nullptr;
    }
    void service_resolved(uint32_t, const char* name, const char*, const char*, const char* address,
                          uint16_t, const Strings& txt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (core_ && ours(name)) {
            core_->addProductFromTxt(name, address, txt);
        }
    }
    void service_removed(uint32_t, const char* name, const char*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (core_ && ours(name)) {
            core_->removeProduct(name);
        }
    }

private:
    bool ours(const std::string& name) const {
        return name.size() >= tag_.size() &&
               name.compare(name.size() - tag_.size(), tag_.size(), tag_) == 0;
    }

    std::mutex mutex_;
    Core* core_;
    const std::string tag_;
};

// Waits until the engine's notifications show name registered (or gone).
bool waitPresent(const fixtures::EngineRecorder& recorder, const std::string& name, bool present,
                 std::chrono::milliseconds limit = 30s) {
    return recorder.waitFor([&] { return recorder.present(name) == present; }, limit);
}

// An engine fed by a browse of the devices' subtype, as in the application.
class DiscoveryToEngine : public ::testing::Test {
protected:
    DiscoveryToEngine() {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", REDAZERA_DNSSD_BUS, 1);
        core.addListener(&recorder);
    }
    ~DiscoveryToEngine() override {
        feed->detach();
        core.removeListener(&recorder);
    }

    boost::shared_ptr<zeroconf::browser> browse() {
        auto client = boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
        // The browse keeps the client alive, as in the application.
        return client->browse("", "_http._tcp", "_ravenna", feed, false);
    }

    fixtures::TempHome home;
    Core core;
    fixtures::EngineRecorder recorder;
    const std::string tag = " " + std::to_string(getpid());
    const boost::shared_ptr<EngineFeed> feed = boost::make_shared<EngineFeed>(core, tag);
};

TEST_F(DiscoveryToEngine, AnnouncedDevicesBecomeProductsAndLeave) {

    AnnouncedDevice kestar("Stage Box" + tag,
                           {"vendor=Velmora Technologies", "product=VELMORA+KESTAR",
                            "version=1.2.3", "firmware_generation=2"});
    kestar.device.setStatusValue("$.identity.serial", "\"KS-77\"");
    kestar.device.setStatusValue("$._modules[0].state.dante_capable", "true");
    kestar.device.setStatusValue("$.identity.Dante", "true");
    AnnouncedDevice rack("Rack" + tag, {"vendor=Hollweg", "product=ZR 26 Rack", "version=4.0"});
    rack.device.setStatusValue("$.identity.serial", "\"ZR-1\"");
    AnnouncedDevice emulator("Emulated" + tag,
                             {"vendor=Velmora Technologies", "product=VELMORA+KESTAR Emulator"});

    auto browser = browse();

    ASSERT_TRUE(waitPresent(recorder, kestar.name, true));
    ProductPtr product = core.findProduct(kestar.name.c_str());
    ASSERT_TRUE(product);
    EXPECT_EQ(product->type(), id::KESTAR_FIRMWARE);
    EXPECT_EQ(product->location(), kestar.device.address());
    EXPECT_EQ(product->serial(), "KS-77");
    EXPECT_EQ(product->version().toString(), "1.2.3 b0");
    EXPECT_EQ(product->version().getGeneration(), 2);
    EXPECT_FALSE(product->isActive()) << "the device runs its Dante mode";
    ProductPtr companion = core.findProduct(("dante_" + kestar.name).c_str());
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion->type(), id::KESTAR_FIRMWARE_DANTE);
    EXPECT_TRUE(companion->isActive());
    EXPECT_EQ(companion->serial(), "KS-77");
    // The controller software follows its device into the registry.
    EXPECT_TRUE(waitPresent(recorder, id::KESTAR_REMOTE_CONTROLLER_NAME, true));

    ASSERT_TRUE(waitPresent(recorder, rack.name, true));
    ProductPtr zr26 = core.findProduct(rack.name.c_str());
    ASSERT_TRUE(zr26);
    EXPECT_EQ(zr26->type(), id::ZR26_FIRMWARE);
    EXPECT_EQ(zr26->serial(), "ZR-1");
    EXPECT_FALSE(zr26->dante());
    EXPECT_FALSE(core.findProduct(emulator.name.c_str()));

    kestar.withdraw();
    ASSERT_TRUE(waitPresent(recorder, kestar.name, false));
    EXPECT_FALSE(core.findProduct(kestar.name.c_str()));
    EXPECT_FALSE(core.findProduct(("dante_" + kestar.name).c_str()));
    EXPECT_TRUE(core.findProduct(rack.name.c_str()));
    EXPECT_TRUE(core.findProduct(id::KESTAR_REMOTE_CONTROLLER_NAME)) << "software stays";

    browser.reset();
}

// A new device's identity questions run on the discovery thread: one that drips its replies holds
// that thread only until their total time-outs, and a device announced after it still becomes a
// product.
TEST_F(DiscoveryToEngine, DrippingDeviceDelaysTheNextOnlyWithinItsLimits) {

    AnnouncedDevice dripping("Dripping" + tag,
                             {"vendor=Velmora Technologies", "product=VELMORA+KESTAR"});
    dripping.device.setStatusValue("$.identity.serial", "\"KS-1\"");
    dripping.device.setStatusValue("$._modules[0].state.dante_capable", "true");
    dripping.device.setStatusValue("$.identity.Dante", "true");
    dripping.device.setDrip(true);
    auto browser = browse();
    ASSERT_TRUE(dripping.device.requests().waitFor(
        [](const fixtures::RecordedRequest&) { return true; }, 30s))
        << "the dripping device was never asked";

    AnnouncedDevice next("Next" + tag, {"vendor=Hollweg", "product=ZR 26 Rack", "version=4.0"});
    next.device.setStatusValue("$.identity.serial", "\"ZR-2\"");
    // At most three identity questions of the dripping device are still ahead of it, each ended
    // by its total time-out; the rest is discovery's own time.
    const auto bound = 3 * kEngineLimits.deviceRequest.total + fixtures::leeway(5s);
    const auto announced = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitPresent(recorder, next.name, true, bound));
    std::cout << "the next device became a product after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - announced)
                     .count()
              << " ms\n";
    EXPECT_EQ(core.findProduct(next.name.c_str())->serial(), "ZR-2");
    ASSERT_TRUE(waitPresent(recorder, dripping.name, true, bound));
    ProductPtr product = core.findProduct(dripping.name.c_str());
    EXPECT_EQ(product->serial(), "") << "a dripped reply is no answer";
    EXPECT_FALSE(product->dante());

    browser.reset();
}

} // namespace
} // namespace zr::portal
