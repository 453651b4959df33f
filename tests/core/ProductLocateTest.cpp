/*
 * Checks how a Product finds its installed application and version on disk. Constructing one with
 * an empty Version runs the lookup, and locateInstalled runs it again. Some types have a fixed
 * path, others are searched for by bundle identifier, and the two differ in what they report when
 * nothing is found or nothing has changed. Folders supplies temporary places to search, so the
 * bundles must be written before the Product is built.
 */
#include "core/Product.h"
#include "fixtures/FakeTools.h"
#include "fixtures/TempHome.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace fs = boost::filesystem;
using fixtures::writeBundle;
using zr::portal::Product;
namespace id = zr::portal::id;

namespace {

// Written without ".app" because location() reports fixed paths that way; the tests add the ending
// when they create the bundle.
const char kKestarMusic[] = "{apps}/Velmora Technologies/Kestar Remote Controllers/KestarMusic";
const char kToolkit[] = "{apps}/HollwegZR26";

// The members depend on their order: redirect takes the path of applications, and on destruction
// the variable is put back before the folder goes.
struct Folders {
    fixtures::TempHome home;
    fixtures::TempFolder applications;
    fixtures::ScopedEnv redirect{"REDAZERA_APPLICATIONS_DIR", applications.path()};

    // Text without a placeholder comes back unchanged, so the location column can also hold a
    // plain "given".
    std::string expand(const std::string& text) const {
        std::string result = boost::replace_all_copy(text, "{apps}", applications.path());
        boost::replace_all(result, "{home}", home.path());
        return result;
    }
    // A null revision and an empty one both come out as build 0 in the table below.
    void bundle(const std::string& path, const char* identifier, const char* shortVersion,
                const char* revision) const {
        writeBundle(expand(path), identifier, shortVersion, revision);
    }
    // A bundle whose information file is a folder: nothing can be read from it.
    void unreadableBundle(const std::string& path) const {
        fs::create_directories(expand(path) + "/Contents/Info.plist");
    }
    // A bundle whose information file is a terabyte long (sparse): too large to be read.
    void hugeBundle(const std::string& path, const char* identifier) const {
        bundle(path, identifier, "1.0.0", "1");
        // The file is a valid one before it is stretched, so a lookup that finds nothing has
        // refused it for its size and not for its content.
        fs::resize_file(expand(path) + "/Contents/Info.plist", uintmax_t{1} << 40);
    }
};

TEST(ProductLocateInstalled, SoftwareProductsFindTheirApplications) {
    // For a fixed path the second lookup returns false, as the bundle has not changed. For a
    // search by identifier it returns true whenever an application is found, changed or not.
    const struct {
        const char* name;
        const char* type;
        void (*install)(const Folders&);
        const char* location;
        const char* version;
        bool lookedUpAgain; // a second lookup with nothing changed
    } cases[] = {
        {"controller absent", id::KESTAR_REMOTE_CONTROLLER, [](const Folders&) {}, kKestarMusic,
         "None", false},
        {"controller, large build normalised", id::KESTAR_REMOTE_CONTROLLER,
         [](const Folders& f) {
             // Builds from 32690 up keep only their last four digits: 40123 becomes 123 and 32690
             // becomes 2690, while 32689 stays whole.
             f.bundle(std::string(kKestarMusic) + ".app", "x", "3.1.0", "40123");
         },
         kKestarMusic, "3.1.0 b123", false},
        {"toolkit without revision", id::ZR26_TOOLKIT_CONTROLLER,
         [](const Folders& f) { f.bundle(std::string(kToolkit) + ".app", "x", "2.0", nullptr); },
         kToolkit, "2.0.0 b0", false},
        {"toolkit build below the limit kept", id::ZR26_TOOLKIT_CONTROLLER,
         [](const Folders& f) { f.bundle(std::string(kToolkit) + ".app", "x", "2.0.0", "32689"); },
         kToolkit, "2.0.0 b32689", false},
        {"this application by identifier", id::REDAZERA,
         [](const Folders& f) {
             f.bundle("{apps}/REDazera.app", "com.velmoratech.redazera", "1.4.2", "32690");
         },
         "{apps}/REDazera.app", "1.4.2 b2690", true},
        {"companion in the user's folder", id::VAZUZIROVAD,
         [](const Folders& f) {
             // Covers two things at once: the user's own Applications folder is searched, and so
             // are folders inside it.
             f.bundle("{home}/Applications/Velmora/VAZuzirovad.app", "com.velmoratech.vazuzirovad",
                      "5.0", "");
         },
         "{home}/Applications/Velmora/VAZuzirovad.app", "5.0.0 b0", true},
        {"companion absent", id::VAZUZIROVAD,
         [](const Folders& f) {
             // The right name, but another application's identifier.
             f.bundle("{apps}/VAZuzirovad.app", "com.velmoratech.redazera", "5.0", "1");
         },
         "given", "None", false},
        {"agent before main application", id::TRAVIK,
         [](const Folders& f) {
             // The main application has the name that sorts first, so taking the first match by
             // name would give 2.0.0 b1. The agent's identifier has to win wherever it stands.
             f.bundle("{apps}/A Travik.app", "com.velmoratech.travik", "2.0.0", "1");
             f.bundle("{apps}/Z Travik Agent.app", "com.velmoratech.travik.agent", "2.1.0", "2");
         },
         "{apps}/Z Travik Agent.app", "2.1.0 b2", true},
        {"main application without agent", id::TRAVIK,
         [](const Folders& f) {
             f.bundle("{apps}/Travik.app", "com.velmoratech.travik", "2.0.0", "1");
         },
         "{apps}/Travik.app", "2.0.0 b1", true},
        {"controller whose information file is a folder", id::KESTAR_REMOTE_CONTROLLER,
         [](const Folders& f) { f.unreadableBundle(std::string(kKestarMusic) + ".app"); },
         kKestarMusic, "None", false},
        {"application whose information file is a folder", id::REDAZERA,
         [](const Folders& f) { f.unreadableBundle("{apps}/REDazera.app"); }, "given", "None",
         false},
        {"application whose information file is a terabyte", id::REDAZERA,
         [](const Folders& f) { f.hugeBundle("{apps}/REDazera.app", "com.velmoratech.redazera"); },
         "given", "None", false},
        {"unreadable bundle passed over", id::REDAZERA,
         [](const Folders& f) {
             // Its name sorts before the real application, so a search in name order meets it
             // first and has to go on after failing to read it.
             f.unreadableBundle("{apps}/A.app");
             f.bundle("{apps}/REDazera.app", "com.velmoratech.redazera", "1.4.2", "7");
         },
         "{apps}/REDazera.app", "1.4.2 b7", true},
        {"identifier without an application", id::VELMORA_AUDIO_DEVICE,
         [](const Folders& f) {
             f.bundle("{apps}/REDazera.app", "com.velmoratech.redazera", "1.4.2", "1");
         },
         "given", "None", false},
    };
    for (const auto& c : cases) {
        // Fresh folders for each row, so that no bundle of an earlier row can be found.
        Folders folders;
        c.install(folders);
        // The empty Version is what starts the lookup. A fixed path replaces "given" even when no
        // bundle is there; a search by identifier replaces it only on success.
        Product product(c.type, "product", "given", Version());
        EXPECT_EQ(product.location(), folders.expand(c.location)) << c.name;
        EXPECT_EQ(product.version().toString(), c.version) << c.name;
        EXPECT_EQ(product.locateInstalled(), c.lookedUpAgain) << c.name;
        EXPECT_EQ(product.version().toString(), c.version) << c.name;
    }
}

TEST(ProductLocateInstalled, FixedPathBundleIsReadOnlyWhenChanged) {
    Folders folders;
    const std::string bundle = folders.expand(kKestarMusic);
    writeBundle(bundle + ".app", "x", "1.0.0", "5");
    // Set by hand, because two writes in quick succession could otherwise carry the same time and
    // look unchanged.
    fixtures::setMtime(bundle + ".app/Contents/Info.plist", 100);
    Product product(id::KESTAR_REMOTE_CONTROLLER, "Kestar Remote Controllers", "", Version());
    ASSERT_EQ(product.version().toString(), "1.0.0 b5");

    writeBundle(bundle + ".app", "x", "1.1.0", "6");
    // The new time is earlier than the first, 50 against 100. Any difference must count as a
    // change, as when an older copy is put back.
    fixtures::setMtime(bundle + ".app/Contents/Info.plist", 50);
    EXPECT_TRUE(product.locateInstalled());
    EXPECT_EQ(product.version().toString(), "1.1.0 b6");

    // A bundle that has vanished is a change too: the lookup returns true and clears the version,
    // but the fixed path stays.
    fs::remove_all(bundle + ".app");
    EXPECT_TRUE(product.locateInstalled());
    EXPECT_EQ(product.version().toString(), "None");
    EXPECT_EQ(product.location(), bundle);
}

// The given version keeps the constructor from searching, so the explicit call is the first
// lookup. Unlike a fixed path, a search by identifier that finds nothing leaves both version and
// location as they were.
TEST(ProductLocateInstalled, FailedLookupKeepsWhatWasThere) {
    Folders folders;
    Product product(id::TRAVIK, "TRAVIK", "/somewhere/Travik.app", Version(2, 0, 0, 7));
    EXPECT_FALSE(product.locateInstalled());
    EXPECT_EQ(product.location(), "/somewhere/Travik.app");
    EXPECT_EQ(product.version().toString(), "2.0.0 b7");
}

TEST(ProductLocateInstalled, GivenVersionSkipsTheLookup) {
    Folders folders;
    // Both kinds of lookup have a 9.0 bundle to find, so a constructor that searched in spite of
    // the given version would show it, and the location would no longer be empty.
    folders.bundle("{apps}/REDazera.app", "com.velmoratech.redazera", "9.0", "1");
    writeBundle(folders.expand(kKestarMusic) + ".app", "x", "9.0", "1");
    for (const char* type : {id::REDAZERA, id::KESTAR_REMOTE_CONTROLLER}) {
        Product product(type, "product", "", Version(1, 2, 3, 4));
        EXPECT_EQ(product.location(), "") << type;
        EXPECT_EQ(product.version().toString(), "1.2.3 b4") << type;
    }
}

// The location of firmware is a device address, not a path. Even an empty Version, which starts
// the lookup for the software types above, must leave it untouched.
TEST(ProductLocateInstalled, FirmwareIsNeverLookedUp) {
    Folders folders;
    Product product(id::KESTAR_FIRMWARE, "device", "10.0.0.5", Version());
    EXPECT_FALSE(product.locateInstalled());
    EXPECT_EQ(product.location(), "10.0.0.5");
    EXPECT_EQ(product.version().toString(), "None");
}

} // namespace
