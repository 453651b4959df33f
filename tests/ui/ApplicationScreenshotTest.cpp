// Pictures of the application's executable as an X server draws it, with fake devices announced
// through an avahi-daemon of this test alone (so no other test's device shows up): idle in the
// light and the dark palette, then with a download and with a firmware update under way, with an
// update's second attempt under way, and with a device rebooting while another one appears.

#include "AppSupport.h"
#include "ManagerSupport.h"
#include "VirtualScreen.h"

#include "core/SyncFixture.h"
#include "fixtures/AnnouncedDevice.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/Watchdog.h"
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <thread>

namespace {

using namespace std::chrono_literals;
using fixtures::AnnouncedDevice;
using fixtures::AppProcess;
using fixtures::FakeDevice;

// Bounds each single wait, not the whole test; a wait that is met returns earlier.
constexpr auto kLimit = 60s;
// What a window needs after its last change to be drawn, and the banner to hide after a sync.
constexpr auto kSettle = 3s;

// Where the pictures go: REDAZERA_SCREENSHOTS, or the build tree.
std::string screenshotFolder() {
    const char* chosen = getenv("REDAZERA_SCREENSHOTS");
    // A variable that is set but empty counts as not set.
    return chosen != nullptr && *chosen ? chosen : REDAZERA_SCREENSHOT_DIR;
}

// Builds one JSON object of the publish configuration. extra goes in as it is behind the closing
// quote of the link, so it must be empty or start with a comma and hold complete members: ,"GN":3
// is right, "GN":3 alone would break the JSON.
std::string entry(const std::string& id, const std::string& version, const std::string& file,
                  const std::string& link, const std::string& extra = "") {
    return R"({"ID":")" + id + R"(","IV":")" + version + R"(","IF":")" + file + R"(","LK":")" +
           link + "\"" + extra + "}";
}

// Colours of a dark desktop, as the KDE platform theme reads them from kdeglobals.
const char* const kDarkColours = R"([Colors:Window]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
[Colors:View]
BackgroundNormal=35,38,41
ForegroundNormal=239,240,241
[Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=239,240,241
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
)";

TEST(Screenshots, ApplicationUnderXvfb) {
    fixtures::OwnDaemon daemon(REDAZERA_DNSSD_HARNESS);
    // Without the daemon no device is ever found, and every wait below would run to its limit.
    ASSERT_TRUE(daemon.started());
    fixtures::ManagerEnvironment environment({}, daemon.bus());
    fixtures::VirtualScreen screen;
    ASSERT_FALSE(screen.display.empty());

    fixtures::PublishServer& server = environment.publish;
    const std::string kestarPackage(2 * 1024 * 1024, 'k');
    fixtures::PublishServer::Route held;
    held.body = kestarPackage;
    // Three fifths of 2097152 bytes, rounded down to 1258291: the download stops there until
    // server.release(), which gives the picture a steady progress bar.
    held.stallAfter = kestarPackage.size() * 3 / 5;
    server.setRoute("/kestar.update", held);
    const std::string notes = R"(,"RN":"https://notes.redazera.example/n.html")";
    // Of the packages linked here only /kestar.update has a route, since the one download command
    // below asks for no other.
    server.setBody("/varaPublishConf.json",
                   fixtures::publishConf(
                       {
                           fixtures::entry("REDAZERA", "2.4.1 b1187", notes),
                           fixtures::entry("VAZUZIROVAD", "1.3.0 b402", notes),
                           fixtures::entry("KESTAR-REMOTE-CONTROLLER", "1.8.0 b55", notes),
                           fixtures::entry("ZR26-TOOLKIT-CONTROLLER", "3.0.2 b41", notes),
                           entry("KESTAR-FIRMWARE", "4.2.1 b12034", "kestar.update",
                                 server.url("/kestar.update"),
                                 R"(,"GN":3,"MD5":")" + md5Hex(kestarPackage) + "\"" + notes),
                           entry("KESTAR-FIRMWARE-DANTE", "4.2.1 b12034", "kestar.update",
                                 server.url("/kestar.update"), R"(,"GN":3)" + notes),
                           entry("ZR26-FIRMWARE", "2.0.0 b300", "zr26.update",
                                 server.url("/zr26.update"), R"(,"GN":2)" + notes),
                           entry("VANTO-III-FIRMWARE", "3.1.0 b77", "vanto.update",
                                 server.url("/vanto.update"), notes),
                           entry("ORVEN-FIRMWARE", "2.2.0 b9", "orven.update",
                                 server.url("/orven.update"), R"(,"GN":3)"),
                       },
                       R"([{"ID":"ORVEN-FIRMWARE","IV":"2.1.0 b7","GN":2,)"
                       R"("IF":"orven-step.update","LK":"http://127.0.0.1:9/"}])"));

    // The devices stand differently to the versions on offer: Stage Left (4.1.0) and Desk (1.9.2)
    // are behind, Monitor Wall has exactly the 3.1.0 b77 offered, and Orven FOH is at generation 1
    // while its firmware is offered for generation 3, with a generation 2 entry in the second
    // list.
    const struct {
        const char* name;
        const char* subtype;
        std::vector<std::string> txt;
        const char* serial;
        bool dante;
    } devices[] = {
        {"Stage Left",
         "_ravenna",
         {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=4.1.0 b11020",
          "firmware_generation=3"},
         "KS-1001",
         true},
        {"Desk",
         "_velmora_dante_zman",
         {"vendor=Hollweg", "product=ZR 26 Rack", "version=1.9.2 b250", "firmware_generation=2"},
         "ZR-2002",
         false},
        {"Monitor Wall",
         "_ravenna",
         {"vendor=Velmora Technologies", "product=VANTO-III", "version=3.1.0 b77"},
         "VT-3003",
         false},
        {"Orven FOH",
         "_velmora_maintenance",
         {"vendor=Velmora Technologies", "product=Orven", "version=2.0.1 b1",
          "firmware_generation=1"},
         "OR-4004",
         false},
    };
    std::vector<std::unique_ptr<AnnouncedDevice>> announced;
    for (const auto& d : devices) {
        announced.push_back(std::make_unique<AnnouncedDevice>(d.name, d.subtype));
        FakeDevice& device = announced.back()->device;
        // Status values are JSON text, so a string carries its own quotes while true and false
        // stand bare.
        device.setStatusValue("$.identity.serial", std::string("\"") + d.serial + "\"");
        if (d.dante) {
            device.setStatusValue("$._modules[0].state.dante_capable", "true");
            device.setStatusValue("$.identity.Dante", "false");
        }
        announced.back()->announce(d.txt);
    }
    // The first row of devices, "Stage Left", which both update commands below name. Moving
    // another row to the front would script the wrong device.
    FakeDevice& kestar = announced.front()->device;
    // The stalled download and the held upload end only when released. Should the test hang, this
    // lifts both after 180 s (3 * 60 s).
    fixtures::Watchdog watchdog(3 * kLimit, [&] {
        server.release();
        kestar.releaseUpload();
    });

    const std::string folder = screenshotFolder();
    // Creates missing parent folders and accepts an existing one. Checked here so that a folder
    // that cannot be made ends the test before the slow part.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    fixtures::TempFolder darkDesktop;
    fixtures::writeFile(darkDesktop.file("kdeglobals"), kDarkColours);
    // The light picture adds nothing to the environment. The dark one poses as a KDE session, so
    // that Qt picks the KDE theme, and points the configuration folder at the kdeglobals written
    // above.
    const struct {
        const char* file;
        std::vector<std::string> environment;
    } idle[] = {
        {"app-light.png", {}},
        {"app-dark.png",
         {"XDG_CURRENT_DESKTOP=KDE", "KDE_SESSION_VERSION=5",
          "XDG_CONFIG_HOME=" + darkDesktop.path()}},
    };
    // Needed by each run below: with the offscreen platform that AppProcess sets by default, the X
    // server would have no window to grab.
    const std::vector<std::string> display = screen.clientEnvironment();
    for (const auto& shot : idle) {
        SCOPED_TRACE(shot.file);
        std::vector<std::string> env = display;
        env.insert(env.end(), shot.environment.begin(), shot.environment.end());
        // Lives for one round only, so one window is gone before the next palette's window opens.
        AppProcess app({}, env);
        for (const auto& d : devices) {
            // A log line with the name in this form shows that the application knows the device;
            // grabbing before all four have one could give an incomplete list.
            ASSERT_TRUE(app.waitForOutput(std::string("(") + d.name + "):", kLimit))
                << app.output();
        }
        std::this_thread::sleep_for(kSettle);
        EXPECT_TRUE(screen.grab(folder + "/" + shot.file));
    }

    // A fresh download of the KESTAR's firmware stops at 60 %, then its upload is held while
    // the device reports its progress.
    kestar.setUpload(FakeDevice::Upload::Hold);
    kestar.scriptUpdateStates({{1, "Uploading", 30}, {2, "Writing flash", 55}});
    {
        AppProcess app({"--firmware_download_update", "Stage Left"}, display);
        ASSERT_TRUE(app.waitForOutput("(Stage Left):Downloading", kLimit)) << app.output();
        // The line awaited above marks the start of the download, not the stall. This pause also
        // gives it time to reach the 60 % at which it stays.
        std::this_thread::sleep_for(kSettle);
        EXPECT_TRUE(screen.grab(folder + "/app-download.png"));
        server.release();
        // Two reports mean that the last scripted state, "Writing flash" at 55, has been handed
        // out, so the picture shows that one and not "Uploading".
        ASSERT_TRUE(fixtures::waitUntil([&] { return kestar.updateStatesReported() >= 2; }, kLimit))
            << app.output();
        std::this_thread::sleep_for(kSettle);
        EXPECT_TRUE(screen.grab(folder + "/app-update.png"));
        // Lets the held upload finish before the block ends and takes this application with it;
        // the next one then starts with the device free.
        kestar.releaseUpload();
    }

    // Its next update: the first upload fails on the device and the second is held while the
    // device writes its flash; once it reboots, another device appears.
    kestar.keepStateUntilUpload({4, "Done", 100},
                                {{{1, "Uploading", 40}, {3, "Failed", 0}},
                                 {{1, "Uploading", 25}, {2, "Writing flash", 70}}});
    kestar.setUpload(FakeDevice::Upload::Flash);
    // Counted from 0, so this holds the answer to the second upload and leaves the first free to
    // fail.
    kestar.holdUploadAnswer(1);
    // The command below gets only the file name and looks for it in this folder. HOME is the one
    // the child inherits.
    fixtures::writeFile(std::string(getenv("HOME")) +
                            "/Library/Application Support/REDazera/Firmware/own.update",
                        std::string(256 * 1024, 'v'));
    // Not in a block of its own, because the same run serves both the retry and the rebooting
    // picture.
    AppProcess app({"--firmware_update", "Stage Left", "own.update"}, display);
    ASSERT_TRUE(fixtures::waitUntil(
        [&] {
            const std::string log = app.output();
            const size_t retry = log.find("(Stage Left):Firmware Update Error (-1). Retrying...");
            // The first attempt may log "Firmware Updating" as well, so the search starts at the
            // retry line; only a match after it shows that the second attempt is under way. Both
            // searches use one copy of the log, which keeps the position valid.
            return retry != std::string::npos &&
                   log.find("(Stage Left):Firmware Updating", retry) != std::string::npos;
        },
        kLimit))
        << app.output();
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(screen.grab(folder + "/app-retry.png"));
    kestar.releaseUpload();
    // Each AppProcess writes to an output file of its own, so a reboot logged by the earlier run
    // cannot satisfy this wait.
    ASSERT_TRUE(app.waitForOutput("(Stage Left):Device Rebooting", kLimit)) << app.output();
    // Stage Left is neither withdrawn nor announced again, so its reboot stays unfinished while
    // this device appears. The newcomer already has the offered 4.2.1 b12034.
    AnnouncedDevice newcomer("Side Fill", "_ravenna");
    // Set before the announcement, because the application is running and may ask for the serial
    // as soon as it finds the device.
    newcomer.device.setStatusValue("$.identity.serial", "\"KS-1005\"");
    newcomer.announce({"vendor=Velmora Technologies", "product=VELMORA+KESTAR",
                       "version=4.2.1 b12034", "firmware_generation=3"});
    ASSERT_TRUE(app.waitForOutput("(Side Fill):", kLimit)) << app.output();
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(screen.grab(folder + "/app-rebooting.png"));

    for (const char* file : {"app-light.png", "app-dark.png", "app-download.png", "app-update.png",
                             "app-retry.png", "app-rebooting.png"}) {
        SCOPED_TRACE(file);
        const QImage picture(QString::fromStdString(folder + "/" + file));
        // Only the size is compared; what the pictures show is left to the eye. A file that is
        // missing or cannot be read gives a null image of size 0 x 0 and fails here too.
        EXPECT_EQ(picture.size(), QSize(640, 480));
    }
}

} // namespace
