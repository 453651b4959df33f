/*
 * Exercises single product records: their status wording, kind queries, update decision, package
 * path, copying and md5 mark. Tables drive the larger tests, and each row builds its own product
 * through makeDevice, so nothing carries over from one row to the next. cloudWith supplies the
 * release record that updates and package paths are worked out from. State is set first and
 * queried afterwards, because the answers follow from what the product holds at that moment.
 */
#include "core/Product.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace zr::portal {
namespace {

// The type pointer is handed on as it is, which matters because kinds are told apart by address.
// No cloud record is attached; a test that needs one calls setCloud.
ProductPtr makeDevice(const char* type, const Version& installed = Version(1, 0, 0, 0)) {
    return std::make_shared<Product>(type, "dev", "127.0.0.1", installed);
}

// Fills in version and file name only. Each call makes a new record, so a test can tell by pointer
// whether two products share one.
std::shared_ptr<Product::Cloud> cloudWith(const Version& version, const std::string& file) {
    auto cloud = std::make_shared<Product::Cloud>();
    cloud->version = version;
    cloud->packageFile = file;
    return cloud;
}

TEST(Product, StateTexts) {
    // States are plain numbers here, which ties each text to its numeric value and not just to an
    // enum name. Texts that quote the error take it from setError: state 16 with error 7 reads
    // "Firmware Update Error (7). Retrying...". Numbers outside 0 to 19 give "?".
    struct Case {
        int state;
        int error;
        const char* text;
    } cases[] = {
        {0, 0, "None"},
        {1, 0, "Update To Date"},
        {2, 0, "Ready To Download"},
        {3, 0, "Ready To Update"},
        {4, 0, "No Cloud Information"},
        {5, 0, "Pending Download"},
        {6, 0, "Pending Update"},
        {7, 0, "Downloading"},
        {8, 0, "Firmware Uploading"},
        {9, 0, "Firmware Updating"},
        {10, 0, "Device Rebooting"},
        {11, 0, "Software Updating"},
        {12, 0, "Verifying file md5"},
        {13, -11, "Download Error (-11)"},
        {14, 0, "Firmware Update Request"},
        {15, -2, "Firmware Update Error (-2)"},
        {16, 7, "Firmware Update Error (7). Retrying..."},
        {17, 1, "Software Updater Error (1)"},
        {18, 0, "Resizing partitions"},
        {19, 0, "Firmware Update progress unavailable"},
        {20, 0, "?"},
        {-1, 0, "?"},
        {1000, 0, "?"},
    };
    for (const Case& c : cases) {
        auto product = makeDevice(id::KESTAR_FIRMWARE);
        product->setStatus(c.state);
        product->setError(c.error);
        EXPECT_EQ(product->stateText(), c.text) << c.state;
    }
    EXPECT_EQ(makeDevice(id::KESTAR_FIRMWARE)->stateText(), "None");
}

TEST(Product, KindPredicates) {
    // The groups are nested: each Dante kind listed is uploadable and each uploadable kind is
    // firmware, but VANTO_FIRMWARE and ORVEN_FIRMWARE are firmware without being uploadable.
    // Whatever is not firmware must count as software.
    struct Case {
        const char* type;
        bool firmware;
        bool uploadable;
        bool dante;
    } cases[] = {
        {id::KESTAR_FIRMWARE, true, true, false},
        {id::KESTAR_FIRMWARE_DANTE, true, true, true},
        {id::ZR26_FIRMWARE, true, true, false},
        {id::ZR26_FIRMWARE_DANTE, true, true, true},
        {id::RUVADODUV_FIRMWARE, true, true, false},
        {id::RUVADODUV_FIRMWARE_DANTE, true, true, true},
        {id::VANTO_III_FIRMWARE, true, true, false},
        {id::VANTO_III_FIRMWARE_DANTE, true, true, true},
        {id::VANTO_FIRMWARE, true, false, false},
        {id::ORVEN_FIRMWARE, true, false, false},
        {id::VELMORA_AUDIO_DEVICE, false, false, false},
        {id::REDAZERA, false, false, false},
        {id::KESTAR_REMOTE_CONTROLLER, false, false, false},
        {id::ZR26_TOOLKIT_CONTROLLER, false, false, false},
        {id::VAZUZIROVAD, false, false, false},
        {id::TRAVIK, false, false, false},
    };
    for (const Case& c : cases) {
        auto product = makeDevice(c.type);
        // Starts as the opposite of the expected answer, so the check fails if isFirmware leaves
        // the flag unwritten. For REDAZERA it starts true and must come back false.
        bool uploadable = !c.uploadable;
        EXPECT_EQ(product->isFirmware(&uploadable), c.firmware) << c.type;
        EXPECT_EQ(uploadable, c.uploadable) << c.type;
        EXPECT_EQ(product->isFirmware(nullptr), c.firmware) << c.type;
        EXPECT_EQ(product->isSoftware(), !c.firmware) << c.type;
        EXPECT_EQ(product->isDanteFirmware(), c.dante) << c.type;
        // A pointer comparison, valid because the table stores the id constants themselves.
        EXPECT_EQ(product->isToolkitController(), c.type == id::ZR26_TOOLKIT_CONTROLLER);
    }
}

TEST(Product, IdentifiersCompareByIdentity) {
    // The same text in another buffer is not the identifier.
    static const char copy[] = "KESTAR-FIRMWARE";
    // The array has its own address, so it matches no constant although the characters agree. A
    // type read from text would first have to be mapped to its constant.
    auto product = makeDevice(copy);
    EXPECT_FALSE(product->isFirmware());
    EXPECT_EQ(id::danteCompanionOf(copy), nullptr);
    EXPECT_EQ(id::danteCompanionOf(id::KESTAR_FIRMWARE), id::KESTAR_FIRMWARE_DANTE);
    // Null is also the normal answer for a known kind that has no Dante companion.
    EXPECT_EQ(id::danteCompanionOf(id::VANTO_FIRMWARE), nullptr);
}

TEST(Product, UpdateAvailable) {
    struct Case {
        bool withCloud;
        Version released;
        bool active;
        bool expected;
        // clang-format off
    } cases[] = {
        {false, Version(), true, false},
        {false, Version(), false, false},
        {true, Version(1, 0, 0, 0), true, false},
        {true, Version(1, 0, 0, 0), false, true},
        {true, Version(1, 1, 0, 0), true, true},
        {true, Version(0, 9, 0, 0), true, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        auto product = makeDevice(id::KESTAR_FIRMWARE, Version(1, 0, 0, 0));
        if (c.withCloud) {
            product->setCloud(cloudWith(c.released, "f.bin"));
        }
        product->setActive(c.active);
        EXPECT_EQ(product->updateAvailable(), c.expected)
            << c.released.toString() << " active " << c.active;
        EXPECT_EQ(product->hasReleaseNotes(), false);
    }
}

TEST(Product, PackagePath) {
    // The kind picks the subfolder, and the name from the cloud record must be one plain file
    // name. The folder alone does not use that name, so ".." without the file still gives
    // /data/Firmware.
    struct Case {
        const char* type;
        const char* file;
        bool withFile;
        const char* expected;
    } cases[] = {
        {id::KESTAR_FIRMWARE, "fw.bin", true, "/data/Firmware/fw.bin"},
        {id::KESTAR_FIRMWARE, "fw.bin", false, "/data/Firmware"},
        {id::ORVEN_FIRMWARE, "fw.bin", true, "/data/Firmware/fw.bin"},
        {id::REDAZERA, "app.dmg", true, "/data/Software/app.dmg"},
        {id::VELMORA_AUDIO_DEVICE, "x.pkg", false, "/data/Software"},
        // Names that would leave the download folder give no path at all.
        {id::KESTAR_FIRMWARE, "../../etc/passwd", true, ""},
        {id::KESTAR_FIRMWARE, "sub/fw.bin", true, ""},
        {id::KESTAR_FIRMWARE, "sub\\fw.bin", true, ""},
        {id::KESTAR_FIRMWARE, "..", true, ""},
        {id::KESTAR_FIRMWARE, ".", true, ""},
        {id::KESTAR_FIRMWARE, "", true, ""},
        {id::KESTAR_FIRMWARE, "..", false, "/data/Firmware"},
    };
    for (const Case& c : cases) {
        auto product = makeDevice(c.type);
        product->setCloud(cloudWith(Version(2, 0, 0, 0), c.file));
        EXPECT_EQ(product->packagePath("/data", c.withFile), c.expected) << c.file;
    }
    // Without a cloud record even the folder is withheld, so callers must take an empty string as
    // "no path".
    auto bare = makeDevice(id::KESTAR_FIRMWARE);
    EXPECT_EQ(bare->packagePath("/data", false), "");
    EXPECT_EQ(bare->packagePath("/data", true), "");
}

TEST(Product, CopiesShareCloudAndCompanionUntilReplaced) {
    auto product = makeDevice(id::KESTAR_FIRMWARE);
    product->setCloud(cloudWith(Version(2, 0, 0, 0), "a.bin"));
    product->setDante(id::KESTAR_FIRMWARE_DANTE, "dante_dev", "127.0.0.1", product->version());
    product->setStatus(Product::Downloading);
    Product copy(*product);
    EXPECT_EQ(copy.cloud(), product->cloud());
    EXPECT_EQ(copy.dante(), product->dante());
    EXPECT_EQ(copy.status(), Product::Downloading);
    EXPECT_EQ(copy.type(), product->type());
    // setCloud swaps the copy's pointer and leaves the shared record alone. Editing a field of
    // that record would show in both products.
    copy.setCloud(cloudWith(Version(3, 0, 0, 0), "b.bin"));
    EXPECT_EQ(product->cloud()->packageFile, "a.bin");
    EXPECT_EQ(product->dante()->name(), std::string("dante_dev"));
}

TEST(Product, Md5MarkIsAFlagNotAnEdit) {
    // The identities differ in the last field alone, 4 against 5, and that must be enough to void
    // the mark.
    const zr::FileIdentity checked{1, 2, 3, 4};
    const zr::FileIdentity rewritten{1, 2, 3, 5};
    Product::Cloud cloud;
    // With no md5 in the record there is nothing to compare, so even a missing identity is
    // accepted.
    EXPECT_TRUE(cloud.md5Accepted(std::nullopt));
    cloud.md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_FALSE(cloud.md5Accepted(checked));
    // The second argument is the time at which the mark ends; the maximum keeps expiry out of the
    // next checks.
    cloud.markMd5Verified(checked, std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(cloud.md5Accepted(checked));
    // The mark is the checked file's: another file, or none, is checked again.
    EXPECT_FALSE(cloud.md5Accepted(rewritten));
    EXPECT_FALSE(cloud.md5Accepted(std::nullopt));
    EXPECT_EQ(cloud.md5, "0123456789abcdef0123456789abcdef");
    Product::Cloud copy(cloud);
    EXPECT_TRUE(copy.md5Accepted(checked));
    // Once the clock has reached its end, the mark no longer stands.
    cloud.markMd5Verified(checked, zr::fileClockNs() - 1);
    // The end lay one tick before the current clock, so the identity accepted earlier is now
    // refused, without any sleep.
    EXPECT_FALSE(cloud.md5Accepted(checked));
}

TEST(Product, NewProductDefaults) {
    auto product = makeDevice(id::ZR26_FIRMWARE, Version(1, 2, 3, 4));
    EXPECT_STREQ(product->name(), "dev");
    EXPECT_EQ(product->location(), "127.0.0.1");
    EXPECT_EQ(product->instances(), 1);
    EXPECT_TRUE(product->isActive());
    EXPECT_EQ(product->status(), Product::None);
    EXPECT_EQ(product->error(), 0);
    EXPECT_FALSE(product->autoUpdate());
    EXPECT_FALSE(product->cloud());
    EXPECT_FALSE(product->dante());
    EXPECT_EQ(product->note(), "");
    EXPECT_EQ(product->version().toString(), "1.2.3 b4");
    // addInstances returns the new total, 1 + 2 = 3, while exchangeStatus returns the status it
    // replaced.
    EXPECT_EQ(product->addInstances(2), 3);
    EXPECT_EQ(product->exchangeStatus(Product::UpToDate), Product::None);
}

} // namespace
} // namespace zr::portal
