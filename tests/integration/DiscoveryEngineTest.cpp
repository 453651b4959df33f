// A device announced on the network becomes a product of the engine, and leaves it again when
// its announcement goes: discovery's listener hands each report to the engine directly.

#include "core/Core.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/TempHome.h"
#include "zeroconf/zeroconf.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unistd.h>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class EngineFeed : public zeroconf::browser_listener {
public:
    explicit EngineFeed(Core& core) : core_(core) {}
    void service_resolved(uint32_t, const char* name, const char*, const char*, const char* address,
                          uint16_t, const Strings& txt) override {
        core_.addProductFromTxt(name, address, txt);
    }
    void service_removed(uint32_t, const char* name, const char*) override {
        core_.removeProduct(name);
    }

private:
    Core& core_;
};

class Membership : public Core::Listener {
public:
    void productAdded(Core*, ProductPtr product) override { change(product->name(), true); }
    void productRemoved(Core*, ProductPtr product) override { change(product->name(), false); }

    bool waitFor(const std::string& name, bool present, std::chrono::seconds timeout = 30s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return names_.count(name) == present; });
    }

private:
    void change(const std::string& name, bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (present) {
            names_.insert(name);
        } else {
            names_.erase(name);
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> names_;
};

// One device: its HTTP interface and its announcement on the network.
struct AnnouncedDevice {
    AnnouncedDevice(const std::string& name, const Strings& txt) : name(name) {
        const std::string host = "dev-" + std::to_string(getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(this) % 9973) +
                                 ".local";
        address = std::make_unique<fixtures::ChildProcess>(
            Strings{"avahi-publish", "-a", "-R", host, device.address()});
        Strings args{"avahi-publish", "-s", "-H", host, "--subtype=_ravenna._sub._http._tcp", name,
                     "_http._tcp",    "80"};
        args.insert(args.end(), txt.begin(), txt.end());
        service = std::make_unique<fixtures::ChildProcess>(args);
    }
    std::string name;
    fixtures::FakeDevice device;
    std::unique_ptr<fixtures::ChildProcess> address;
    std::unique_ptr<fixtures::ChildProcess> service;
};

TEST(DiscoveryToEngine, AnnouncedDevicesBecomeProductsAndLeave) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", REDAZERA_DNSSD_BUS, 1);
    fixtures::TempHome home;
    Core core;
    Membership membership;
    core.addListener(&membership);
    const std::string tag = " " + std::to_string(getpid());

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

    auto client = boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
    auto browser =
        client->browse("", "_http._tcp", "_ravenna", boost::make_shared<EngineFeed>(core), false);
    client.reset(); // the browse keeps the client alive, as in the application

    ASSERT_TRUE(membership.waitFor(kestar.name, true));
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
    EXPECT_TRUE(membership.waitFor(id::KESTAR_REMOTE_CONTROLLER_NAME, true));

    ASSERT_TRUE(membership.waitFor(rack.name, true));
    ProductPtr zr26 = core.findProduct(rack.name.c_str());
    ASSERT_TRUE(zr26);
    EXPECT_EQ(zr26->type(), id::ZR26_FIRMWARE);
    EXPECT_EQ(zr26->serial(), "ZR-1");
    EXPECT_FALSE(zr26->dante());
    EXPECT_FALSE(core.findProduct(emulator.name.c_str()));

    kestar.service->stop();
    ASSERT_TRUE(membership.waitFor(kestar.name, false));
    EXPECT_FALSE(core.findProduct(kestar.name.c_str()));
    EXPECT_FALSE(core.findProduct(("dante_" + kestar.name).c_str()));
    EXPECT_TRUE(core.findProduct(rack.name.c_str()));
    EXPECT_TRUE(core.findProduct(id::KESTAR_REMOTE_CONTROLLER_NAME)) << "software stays";

    browser.reset();
    core.removeListener(&membership);
}

} // namespace
} // namespace zr::portal
