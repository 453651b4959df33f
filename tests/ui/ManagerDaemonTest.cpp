// The Manager against the real avahi-daemon of the dnssd_daemon fixture, with fake devices on
// loopback addresses of their own. Other test processes browse the same daemon at the same time,
// and their devices hold up this one's discovery thread with their own identity questions (a
// dripping one up to 24 s each time it is new): each test uses names of its own, asserts only on
// them and waits generously.

#include "Manager.h"

#include "DeviceProtocol.h"
#include "ManagerSupport.h"
#include "fixtures/AnnouncedDevice.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <unistd.h>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Kind = fixtures::EngineRecorder::Kind;
using fixtures::AnnouncedDevice;

constexpr auto kLimit = 90s;

class ManagerWithDaemon : public ::testing::Test {
protected:
    bool waitAdded(const std::string& name, size_t times = 1) {
        return recorder.waitFor([&] { return recorder.count(Kind::ProductAdded, name) >= times; },
                                kLimit);
    }

    fixtures::EngineRecorder recorder;
    const std::string tag = " " + std::to_string(getpid());
};

TEST_F(ManagerWithDaemon, DevicesOfTheThreeSubtypesBecomeProductsAndComeBackAfterARestart) {
    // First: avahi-publish finds the daemon through it too.
    fixtures::ManagerEnvironment environment({}, REDAZERA_DNSSD_BUS);
    AnnouncedDevice kestar(
        "Stage" + tag, {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=3.1.0"},
        "_ravenna");
    kestar.device.setStatusValue("$.identity.serial", "\"KS-9\"");
    kestar.device.setStatusValue("$._modules[0].state.dante_capable", "true");
    kestar.device.setStatusValue("$.identity.Dante", "false");
    AnnouncedDevice rack("Rack" + tag, {"vendor=Hollweg", "product=ZR 26 Rack", "version=4.0"},
                         "_velmora_dante_zman");
    rack.device.setStatusValue("$.identity.serial", "\"ZR-3\"");
    AnnouncedDevice orven("Wall" + tag, fixtures::orvenTxt(), "_velmora_maintenance");
    orven.device.setStatusValue("$.identity.serial", "\"OR-5\"");

    Manager manager;
    Core& core = *manager.core();
    core.addListener(&recorder);
    manager.start();

    const struct {
        const AnnouncedDevice& announced;
        const char* type;
        const char* serial;
    } devices[] = {
        {kestar, id::KESTAR_FIRMWARE, "KS-9"},
        {rack, id::ZR26_FIRMWARE, "ZR-3"},
        {orven, id::ORVEN_FIRMWARE, "OR-5"},
    };
    for (const auto& d : devices) {
        SCOPED_TRACE(d.announced.name);
        ASSERT_TRUE(waitAdded(d.announced.name));
        ProductPtr product = core.findProduct(d.announced.name.c_str());
        ASSERT_TRUE(product);
        EXPECT_EQ(product->type(), d.type);
        EXPECT_EQ(product->location(), d.announced.device.address());
        EXPECT_EQ(product->serial(), d.serial);
        EXPECT_EQ(static_cast<bool>(product->dante()), d.type == id::KESTAR_FIRMWARE);
    }
    ProductPtr companion = core.findProduct(("dante_" + kestar.name).c_str());
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion->type(), id::KESTAR_FIRMWARE_DANTE);
    EXPECT_FALSE(companion->isActive()) << "the device runs its RAVENNA mode";
    EXPECT_EQ(companion->serial(), "KS-9");

    rack.withdraw();
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.present(rack.name); }, kLimit));
    EXPECT_FALSE(core.findProduct(rack.name.c_str()));

    manager.restart();
    for (const char* own : {"REDazera", "VAZuzirovad"}) {
        SCOPED_TRACE(own);
        ProductPtr product = core.findProduct(own);
        ASSERT_TRUE(product);
        EXPECT_EQ(product->instances(), 2);
    }
    for (const AnnouncedDevice* d : {&kestar, &orven}) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(recorder.count(Kind::ProductRemoved, d->name), 1u) << "removed by the restart";
        ASSERT_TRUE(waitAdded(d->name, 2)) << "found again";
        EXPECT_EQ(core.findProduct(d->name.c_str())->instances(), 1);
    }
    EXPECT_TRUE(core.findProduct(("dante_" + kestar.name).c_str()));
    EXPECT_FALSE(core.findProduct(rack.name.c_str()));
    core.removeListener(&recorder);
}

// A new device's identity questions on the discovery thread are under way when the Manager goes:
// it waits for them, the device becomes a product of the engine just before the engine goes,
// and nothing touches the engine after it.
TEST_F(ManagerWithDaemon, DestructionWaitsForAReportOfTheDiscoveryThread) {
    // This Manager's questions are told from other processes' by their credential.
    const std::string credential = "quiet" + std::to_string(getpid()) + ":x";
    fixtures::ManagerEnvironment environment({"http_credential=" + credential}, REDAZERA_DNSSD_BUS);
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest = {1s, 1s, 2s, 64 * kKiB};
    ScopedEngineLimits shortQuestions(limits);
    AnnouncedDevice silent("Quiet" + tag, fixtures::orvenTxt(), "_velmora_maintenance");
    silent.device.setSilent(true);

    auto manager = std::make_unique<Manager>();
    manager->core()->addListener(&recorder);
    manager->start();
    const std::string authorization =
        "Basic " + QByteArray::fromStdString(credential).toBase64().toStdString();
    ASSERT_TRUE(silent.device.requests().waitFor(
        [&](const fixtures::RecordedRequest& r) {
            return r.header("Authorization") == authorization;
        },
        kLimit));

    manager.reset();
    EXPECT_EQ(recorder.count(Kind::ProductAdded, silent.name), 1u);
}

} // namespace
} // namespace zr::portal
