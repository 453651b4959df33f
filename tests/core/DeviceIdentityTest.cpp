/*
 * Checks what the engine asks a device while a TXT record registers it, and what it builds from
 * the answers. Fake devices give canned answers under JSON-path selectors and record every
 * request, so the tests compare both the resulting products and the exact order of the questions.
 * The serial comes first, then the Dante capability, then the mode, which is asked only when a
 * companion product is possible. The last two tests run registrations on threads of their own, to
 * show that a silent device blocks nobody else and that stopping the engine cuts the questions
 * short.
 */
#include "core/Core.h"

#include "DeviceProtocol.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace zr::portal {
namespace {

// The selectors serve twice, as keys of the canned answers and as the expected questions, so they
// must match the engine's request text exactly.
constexpr const char* kSerial = "$.identity.serial";
constexpr const char* kCapable = "$._modules[0].state.dante_capable";
constexpr const char* kDante = "$.identity.Dante";

// Version and generation are the same for every product; QuestionsInOrder expects to find them
// again on the companion, as "1.4.2 b7" and 2.
std::vector<std::string> txtFor(const char* product, const char* vendor = "Velmora Technologies") {
    return {std::string("vendor=") + vendor, std::string("product=") + product, "version=1.4.2 b7",
            "firmware_generation=2"};
}

// Keeps the order and any repeats, so comparing the result with a list also catches a question
// asked twice. Requests with other paths are skipped.
std::vector<std::string> askedSelectors(const fixtures::FakeDevice& device) {
    std::vector<std::string> selectors;
    const std::string prefix = "/API/get_device_status:";
    for (const auto& request : device.requests().all()) {
        if (request.path.rfind(prefix, 0) == 0) {
            selectors.push_back(request.path.substr(prefix.size()));
        }
    }
    return selectors;
}

TEST(DeviceIdentity, QuestionsInOrder) {
    fixtures::TempHome home;
    fixtures::FakeDevice device;
    // Answers are raw JSON: a string carries its own quotes, which serial() no longer has.
    device.setStatusValue(kSerial, "\"SN-1234\"");
    device.setStatusValue(kCapable, "true");
    device.setStatusValue(kDante, "false");
    Core core;
    ASSERT_TRUE(
        core.addProductFromTxt("Stage Left", device.address().c_str(), txtFor("VELMORA+KESTAR")));
    EXPECT_EQ(askedSelectors(device), (std::vector<std::string>{kSerial, kCapable, kDante}));

    ProductPtr product = core.findProduct("Stage Left");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->serial(), "SN-1234");
    EXPECT_TRUE(product->isActive());
    ProductPtr companion = core.findProduct("dante_Stage Left");
    ASSERT_TRUE(companion);
    EXPECT_EQ(companion, product->dante());
    EXPECT_EQ(companion->type(), id::KESTAR_FIRMWARE_DANTE);
    // The mode answered false, so the product itself is the active one of the pair.
    EXPECT_FALSE(companion->isActive());
    EXPECT_EQ(companion->location(), device.address());
    EXPECT_EQ(companion->serial(), "SN-1234");
    EXPECT_EQ(companion->version().toString(), "1.4.2 b7");
    EXPECT_EQ(companion->version().getGeneration(), 2);
    // The companion can be found by its name but not by its type.
    EXPECT_FALSE(core.findProductByType(id::KESTAR_FIRMWARE_DANTE));

    // A second report of the name counts it without asking the device again.
    device.requests().clear();
    ASSERT_TRUE(
        core.addProductFromTxt("Stage Left", device.address().c_str(), txtFor("VELMORA+KESTAR")));
    EXPECT_TRUE(device.requests().all().empty());
    EXPECT_EQ(product->instances(), 2);

    // Companions are not registry members: removing by their name changes nothing.
    core.removeProduct("dante_Stage Left");
    EXPECT_EQ(core.findProduct("dante_Stage Left"), companion);
}

// Runs 6 devices, 8 capability answers and 4 mode answers, 192 combinations, each with a fresh
// home, device and engine so that no registration carries over.
TEST(DeviceIdentity, CapabilityAndModeTable) {
    struct Device {
        const char* product;
        const char* vendor;
        const char* companionType; // for a capable device; nullptr: none possible
    } devices[] = {
        {"VELMORA+KESTAR", "Velmora Technologies", id::KESTAR_FIRMWARE_DANTE},
        {"ZR 26 Rack", "Hollweg", id::ZR26_FIRMWARE_DANTE},
        {"VANTO_MkII", "Velmora Technologies", id::RUVADODUV_FIRMWARE_DANTE},
        {"VANTO-III", "Velmora Technologies", id::VANTO_III_FIRMWARE_DANTE},
        {"Vanto", "Velmora Technologies", nullptr},
        {"Orven", "Velmora Technologies", nullptr},
    };
    // Only JSON true and numbers other than zero count as true: 2.5 does, the quoted string "true"
    // does not.
    struct Reply {
        const char* json; // nullptr: no answer (404)
        bool truth;
    } replies[] = {{"true", true},   {"1", true},  {"2.5", true},   {"\"true\"", false},
                   {"false", false}, {"0", false}, {"null", false}, {nullptr, false}};
    for (const Device& d : devices) {
        for (const Reply& capable : replies) {
            // Picks by position true, 1, the quoted "true" and no answer, two that count as true
            // and two that do not; reordering replies changes what is covered.
            for (const Reply& mode : {replies[0], replies[1], replies[3], replies[7]}) {
                SCOPED_TRACE(std::string(d.product) + " capable " +
                             (capable.json ? capable.json : "none") + " mode " +
                             (mode.json ? mode.json : "none"));
                fixtures::TempHome home;
                fixtures::FakeDevice device;
                if (capable.json) {
                    device.setStatusValue(kCapable, capable.json);
                }
                if (mode.json) {
                    device.setStatusValue(kDante, mode.json);
                }
                Core core;
                ASSERT_TRUE(core.addProductFromTxt("dev", device.address().c_str(),
                                                   txtFor(d.product, d.vendor)));
                ProductPtr product = core.findProduct("dev");
                ASSERT_TRUE(product);
                // Both are needed: a Vanto that answers true has no companion type, so it gets no
                // companion and is not asked for its mode even when one is set.
                const bool paired = capable.truth && d.companionType;
                ProductPtr companion = product->dante();
                ASSERT_EQ(bool(companion), paired);
                // No serial was set on the device; the registration succeeds all the same and
                // leaves it empty.
                EXPECT_EQ(product->serial(), "");
                // Everyone is asked for serial and capability; the mode only when paired.
                std::vector<std::string> expected{kSerial, kCapable};
                if (paired) {
                    expected.push_back(kDante);
                }
                EXPECT_EQ(askedSelectors(device), expected);
                if (paired) {
                    EXPECT_EQ(companion->type(), d.companionType);
                    // Exactly one of the pair is active. Without a usable mode answer it is the
                    // product.
                    EXPECT_EQ(product->isActive(), !mode.truth);
                    EXPECT_EQ(companion->isActive(), mode.truth);
                } else {
                    EXPECT_TRUE(product->isActive());
                }
            }
        }
    }
}

// A device that accepts the connection and never answers holds up only the thread that asked.
TEST(DeviceIdentity, SilentDeviceHoldsUpNobodyElse) {
    // The silent device's question lasts until it is let go, not only until its stall limit,
    // however slowly the other device's questions run.
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest.stall = std::chrono::minutes(10);
    limits.deviceRequest.total = std::chrono::minutes(10);
    // Set before the engine is created and, being declared earlier, destroyed after it, so the
    // longer limits cover the engine's whole life.
    const ScopedEngineLimits longer(limits);
    fixtures::TempHome home;
    fixtures::FakeDevice silent;
    silent.setSilent(true);
    fixtures::FakeDevice other;
    Core core;
    auto stuck = std::async(std::launch::async, [&] {
        return core.addProductFromTxt("Silent", silent.address().c_str(), txtFor("Orven"));
    });
    // Waits until the question has really reached the device; otherwise the second registration
    // could run before anything is stuck.
    ASSERT_TRUE(silent.requests().waitFor([](const fixtures::RecordedRequest&) { return true; },
                                          std::chrono::seconds(20)));
    EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    auto start = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] {
        return core.addProductFromTxt("Other", other.address().c_str(), txtFor("Vanto"));
    });
    // On its own thread, so a lookup that blocks shows as a timeout instead of hanging the test.
    // It may run before or after the registration, so its result is not checked.
    auto found = std::async(std::launch::async, [&] { return core.findProduct("Other"); });
    const auto bound = fixtures::leeway(std::chrono::milliseconds(1500));
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);
    EXPECT_TRUE(second.get());
    ASSERT_EQ(found.wait_for(bound), std::future_status::ready);
    // The two waits could take a bound each; this holds both calls to one bound from the common
    // start.
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    EXPECT_TRUE(core.findProduct("Other"));
    // A product cannot be found until its questions have ended.
    EXPECT_FALSE(core.findProduct("Silent"));
    EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    silent.setSilent(false); // let the stuck query finish so the engine can go
    ASSERT_EQ(stuck.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(stuck.get());
    EXPECT_TRUE(core.findProduct("Silent"));
}

// Quitting abandons the identity questions under way, of a device that drips its answers and of
// one that keeps silent, and asks nothing more: the registrations end at once, without a serial
// or a companion.
TEST(DeviceIdentity, StopAbandonsTheQuestionsUnderWay) {
    fixtures::TempHome home;
    fixtures::FakeDevice dripping;
    fixtures::FakeDevice silent;
    // Both devices have full answers ready, so an empty serial and a missing companion at the end
    // can only come from abandoned questions.
    for (fixtures::FakeDevice* device : {&dripping, &silent}) {
        device->setStatusValue(kSerial, "\"SN-1\"");
        device->setStatusValue(kCapable, "true");
        device->setStatusValue(kDante, "false");
    }
    dripping.setDrip(true);
    silent.setSilent(true);
    Core core;
    std::vector<std::pair<fixtures::FakeDevice*, std::future<bool>>> adding;
    for (fixtures::FakeDevice* device : {&dripping, &silent}) {
        // The device pointer is captured by value because the loop variable changes while the
        // thread runs.
        adding.emplace_back(device, std::async(std::launch::async, [&core, device] {
                                return core.addProductFromTxt(device->address().c_str(),
                                                              device->address().c_str(),
                                                              txtFor("VELMORA+KESTAR"));
                            }));
        ASSERT_TRUE(device->requests().waitFor(
            [](const fixtures::RecordedRequest&) { return true; }, std::chrono::seconds(20)));
    }
    // Taken before stop(), so time spent inside stop() counts against the bound too.
    const auto start = std::chrono::steady_clock::now();
    core.stop();
    for (auto& [device, added] : adding) {
        SCOPED_TRACE(device == &dripping ? "dripping" : "silent");
        // Waits far longer than the bound, so a slow stop is reported with its measured time
        // below.
        ASSERT_EQ(added.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // libcurl asks its progress function at least once a second, also while nothing comes.
        const std::chrono::milliseconds bound =
            std::chrono::seconds(1) + fixtures::leeway(std::chrono::milliseconds(300));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count(),
                  bound.count())
            << "ms";
        EXPECT_TRUE(added.get());
        // Only the first question went out: capability and mode were not asked after the stop.
        EXPECT_EQ(askedSelectors(*device), std::vector<std::string>{kSerial});
        ProductPtr product = core.findProduct(device->address().c_str());
        ASSERT_TRUE(product);
        EXPECT_EQ(product->serial(), "");
        EXPECT_FALSE(product->dante());
    }
}

} // namespace
} // namespace zr::portal
