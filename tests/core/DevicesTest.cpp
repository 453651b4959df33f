/*
 * Checks how TXT entries of the form key=value are looked up and turned into registered products.
 * The lookup is tested alone first, then through the engine, where vendor and product together
 * choose the firmware type or refuse the device, and version and generation are read leniently.
 * The last tests cover repeated reports and a proxy setting that turns registration off. Each
 * registration test makes its own temporary home before its engine, so the engine is destroyed
 * first.
 */
#include "core/Core.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

namespace zr::portal {
namespace {

// A loopback address, so whatever the engine asks it stays on this machine; no test here sets up a
// device there.
constexpr const char* kNoDevice = "127.255.255.254";

TEST(TxtValue, Lookup) {
    const std::vector<std::string> txt = {"vendor=Velmora Technologies",
                                          "versionx=9",
                                          "version=1.2",
                                          "version=3.4",
                                          "empty=",
                                          "bare"};
    // The value is what follows the key and one more character, whatever that is. "version" is 7
    // long, so "versionx=9" yields the text from index 8, "=9"; "vendor=Velmora" skips the space
    // and yields "Technologies". A missing key and an empty value both give "", so callers cannot
    // tell them apart.
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"vendor", "Velmora Technologies"},
        // The match looks at the start only: a longer key answers too (its value starts one
        // character after the wanted key), and the first entry that answers wins.
        {"version", "=9"},
        {"empty", ""},
        {"bare", ""},
        {"missing", ""},
        {"vendor=Velmora", "Technologies"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(findTxtValue(txt, c.key), c.value) << c.key;
    }
    // A key that occurs again later in the entry does not answer.
    EXPECT_EQ(findTxtValue({"ab=ab", "ab=1"}, "ab"), "1");
    // The entry ends with the key, so there is no separator to step over and the value is empty.
    EXPECT_EQ(findTxtValue({"version"}, "version"), "");
}

TEST(TxtProduct, Table) {
    struct Case {
        std::vector<std::string> txt;
        const char* type; // nullptr: refused
        const char* version;
        // Not looked at for refused rows, nor is the version.
        int generation;
    } cases[] = {
        {{"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=1.2.3 b4",
          "firmware_generation=3"},
         id::KESTAR_FIRMWARE,
         "1.2.3 b4",
         3},
        {{"vendor=Velmora Technologies", "product=VANTO_MkII", "version=2.0"},
         id::RUVADODUV_FIRMWARE,
         "2.0.0 b0",
         1},
        {{"vendor=Velmora Technologies", "product=VANTO-III", "version=2.1"},
         id::VANTO_III_FIRMWARE,
         "2.1.0 b0",
         1},
        {{"vendor=Velmora Technologies", "product=Vanto", "version=1"},
         id::VANTO_FIRMWARE,
         "1.0.0 b0",
         1},
        {{"vendor=Velmora Technologies", "product=Orven", "version=5.1"},
         id::ORVEN_FIRMWARE,
         "5.1.0 b0",
         1},
        {{"vendor=Hollweg", "product=ZR 26 Pro Rack", "version=4.4.4.4"},
         id::ZR26_FIRMWARE,
         "4.4.4 b4",
         1},
        {{"vendor=Hollweg", "product=ZR 26"}, id::ZR26_FIRMWARE, "None", 1},
        // Missing version: registered as None with generation 1; bad generation reads 0.
        {{"vendor=Velmora Technologies", "product=Orven", "firmware_generation=new"},
         id::ORVEN_FIRMWARE,
         "None",
         0},
        {{"vendor=Velmora Technologies", "product=Orven", "firmware_generation=99999999999"},
         id::ORVEN_FIRMWARE,
         "None",
         2147483647},
        {{"vendor=Velmora Technologies", "product=Orven", "version"},
         id::ORVEN_FIRMWARE,
         "None",
         1},
        // Refused: case variants, emulators, other makers, ZR 26 not at the start or twice.
        {{"vendor=velmora technologies", "product=Orven"}, nullptr, "", 0},
        {{"vendor=Velmora Technologies", "product=orven"}, nullptr, "", 0},
        {{"vendor=Velmora Technologies", "product=VELMORA+KESTAR Emulator"}, nullptr, "", 0},
        {{"vendor=Other", "product=Emulator"}, nullptr, "", 0},
        {{"vendor=Hollweg", "product=Rack ZR 26"}, nullptr, "", 0},
        {{"vendor=Hollweg", "product=ZR 26 and ZR 26"}, nullptr, "", 0},
        {{"vendor=Hollweg", "product=ZR26"}, nullptr, "", 0},
        {{"vendor=Acme", "product=Orven"}, nullptr, "", 0},
        {{}, nullptr, "", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        fixtures::TempHome home;
        Core core;
        // The row number in the name tells which row failed.
        const std::string name = "device " + std::to_string(n++);
        EXPECT_EQ(core.addProductFromTxt(name.c_str(), kNoDevice, c.txt), c.type != nullptr)
            << name;
        ProductPtr product = core.findProduct(name.c_str());
        // A refusal must leave nothing registered, beyond returning false.
        if (!c.type) {
            EXPECT_FALSE(product) << name;
            continue;
        }
        ASSERT_TRUE(product) << name;
        EXPECT_EQ(product->type(), c.type) << name;
        EXPECT_EQ(product->location(), kNoDevice);
        EXPECT_EQ(product->version().toString(), c.version) << name;
        EXPECT_EQ(product->version().getGeneration(), c.generation) << name;
    }
}

// With two version entries the first one, 1.0, is used. The second report of the same name returns
// true as well, but only raises the count of the existing product.
TEST(TxtProduct, FirstEntryCountsAndRepeatsAreCounted) {
    fixtures::TempHome home;
    Core core;
    const std::vector<std::string> txt = {"vendor=Velmora Technologies", "product=Orven",
                                          "version=1.0", "version=2.0"};
    EXPECT_TRUE(core.addProductFromTxt("Stage", kNoDevice, txt));
    EXPECT_TRUE(core.addProductFromTxt("Stage", kNoDevice, txt));
    ProductPtr product = core.findProduct("Stage");
    EXPECT_EQ(product->version().toString(), "1.0.0 b0");
    EXPECT_EQ(product->instances(), 2);
}

TEST(TxtProduct, RefusedWhileDisabled) {
    fixtures::TempHome home;
    Core core;
    auto* proxy = new fixtures::FakeProxy;
    proxy->set("disable_this", "2");
    core.setProxy(proxy);
    // Vendor and product are a pair that the table above accepts, and a missing version is no
    // reason to refuse, so the refusal comes from the proxy's setting.
    EXPECT_FALSE(core.addProductFromTxt("Stage", kNoDevice,
                                        {"vendor=Velmora Technologies", "product=VELMORA+KESTAR"}));
    EXPECT_FALSE(core.findProduct(id::KESTAR_REMOTE_CONTROLLER_NAME));
}

} // namespace
} // namespace zr::portal
