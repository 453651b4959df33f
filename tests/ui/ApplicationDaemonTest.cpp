// The application's executable with its command-line updates, against avahi-daemon and fake
// devices announced there. Each test has a daemon of its own: another test's device that the
// application found while this test's device reboots would make it sync, and a pass evaluates
// the rebooting device, which ends a command before its device is back.

#include "AppSupport.h"
#include "ManagerSupport.h"
#include "VirtualScreen.h"

#include "core/SyncFixture.h"
#include "fixtures/AnnouncedDevice.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/Watchdog.h"
#include "support/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fixtures::AnnouncedDevice;
using fixtures::AppProcess;
using fixtures::FakeDevice;
using Files = std::vector<std::pair<std::string, size_t>>;

constexpr auto kLimit = 60s;
constexpr const char* kConf = "/varaPublishConf.json";
constexpr const char* kSubtype = "_velmora_maintenance";

std::vector<std::string> vantoTxt(const std::string& version) {
    return {"vendor=Velmora Technologies", "product=VANTO-III", "version=" + version};
}

std::string vantoEntry(const std::string& version, const std::string& file, const std::string& link,
                       const std::string& md5) {
    return R"({"ID":"VANTO-III-FIRMWARE","IV":")" + version + R"(","IF":")" + file + R"(","LK":")" +
           link + R"(","MD5":")" + md5 + R"("})";
}

// The first library of a GL driver that the process has loaded, or "": what the tests see must
// not depend on the machine's driver.
std::string glDriverLoadedBy(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* driver : {"libGLX_mesa", "_dri.so", "libLLVM"}) {
            if (line.find(driver) != std::string::npos) {
                return line.substr(line.find('/'));
            }
        }
    }
    return "";
}

class Application : public ::testing::Test {
protected:
    Application() : daemon(REDAZERA_DNSSD_HARNESS), environment({}, daemon.bus()) {}
    void SetUp() override { ASSERT_TRUE(daemon.started()); }

    std::string firmwareFolder() const {
        return std::string(getenv("HOME")) + "/Library/Application Support/REDazera/Firmware";
    }

    // A device that flashes whatever it is sent, announced with its installed version.
    std::unique_ptr<AnnouncedDevice> announceDevice(const std::string& version) {
        auto announced = std::make_unique<AnnouncedDevice>(name, kSubtype);
        announced->device.setStatusValue("$.identity.serial", "\"VT-77\"");
        announced->device.scriptUpdateStates({{2, "Updating", 50}});
        announced->device.setUpload(FakeDevice::Upload::Hold);
        announced->announce(vantoTxt(version));
        return announced;
    }

    // The device reboots once it is sent the reboot command: the application goes on until
    // discovery has lost the device and found it again with the version given.
    void playReboot(AppProcess& app, AnnouncedDevice& announced, const std::string& version) {
        ASSERT_TRUE(fixtures::waitUntil(
            [&] {
                fixtures::flashWhenReported(announced.device);
                return fixtures::rebootsOf(announced.device) > 0;
            },
            kLimit))
            << app.output();
        EXPECT_FALSE(app.waitFor(500ms)) << "rebooting is not the end";
        announced.withdraw();
        ASSERT_TRUE(app.waitForOutput("Product removed: (" + name + ")", kLimit)) << app.output();
        EXPECT_FALSE(app.waitFor(0ms));
        announced.announce(vantoTxt(version));
    }

    static void expectExit(AppProcess& app, int code) {
        const std::optional<int> status = app.waitFor(kLimit);
        ASSERT_TRUE(status) << app.output();
        EXPECT_EQ(*status, code) << app.output();
        EXPECT_EQ(app.sanitizerReports(), ""); // their exit status can look like ours
    }

    // Whether a command wrote the line that ends with text at level 3.
    static bool commandError(const AppProcess& app, const std::string& text) {
        std::istringstream lines(app.output());
        const std::string start = "<3>In Commands.cpp, line ";
        for (std::string line; std::getline(lines, line);) {
            if (line.compare(0, start.size(), start) == 0 && line.size() >= text.size() &&
                line.compare(line.size() - text.size(), text.size(), text) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string stateLine(const std::string& state) const {
        return "Product Status Changed VANTO-III-FIRMWARE(" + name + "):" + state;
    }

    fixtures::OwnDaemon daemon;
    fixtures::ManagerEnvironment environment;
    const std::string name = "Vanto " + std::to_string(getpid());
};

TEST_F(Application, DownloadUpdateDownloadsVerifiesUploadsOnceAndEndsOnceTheDeviceIsBack) {
    const std::string package(300 * 1024, 'p');
    environment.publish.setBody("/vanto.update", package);
    environment.publish.setBody(
        kConf, fixtures::publishConf(
                   {vantoEntry("2.2.0 b9", "vanto.update", environment.publish.url("/vanto.update"),
                               md5Hex(package))}));
    auto announced = announceDevice("2.2.0 b9"); // up to date already
    AppProcess app({"--firmware_download_update", name});

    playReboot(app, *announced, "2.2.0 b9");
    expectExit(app, 0);
    EXPECT_EQ(environment.publish.hits("/vanto.update"), 1u);
    EXPECT_EQ(fixtures::filesSentTo(announced->device), (Files{{"vanto.update", package.size()}}));
    EXPECT_EQ(fixtures::rebootsOf(announced->device), 1u);
    const std::string log = app.output();
    for (const char* state :
         {"Downloading", "Verifying file md5", "Firmware Update Request", "Device Rebooting"}) {
        EXPECT_NE(log.find(stateLine(state)), std::string::npos) << state << "\n" << log;
    }
}

TEST_F(Application, FirmwareUpdateInstallsTheFileFromTheDownloadFolder) {
    const std::string file(100 * 1024, 'f');
    fixtures::writeFile(firmwareFolder() + "/own.update", file);
    environment.publish.setBody(
        kConf, fixtures::publishConf(
                   {vantoEntry("2.2.0 b9", "released.update",
                               environment.publish.url("/released.update"), md5Hex("other"))}));
    auto announced = announceDevice("2.0.1 b1");
    AppProcess app({"--firmware_update", name, "own.update"});

    playReboot(app, *announced, "2.1.0 b3");
    expectExit(app, 0);
    EXPECT_EQ(fixtures::filesSentTo(announced->device), (Files{{"own.update", file.size()}}));
    EXPECT_EQ(fixtures::rebootsOf(announced->device), 1u);
    EXPECT_EQ(environment.publish.hits("/released.update"), 0u);
}

// A command that cannot start ends the application with 1 and its error line, and nothing
// reaches the device.
TEST_F(Application, CommandsThatCannotStartExitWithOne) {
    auto announced = announceDevice("2.0.1 b1");
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--firmware_update", name, "missing.update"},
         "--firmware_update failed: " + firmwareFolder() + "/missing.update does not exist"},
        {{"--firmware_download_update", name},
         "--firmware_download_update failed: No cloud information"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        AppProcess app(c.arguments);
        expectExit(app, 1);
        EXPECT_NE(app.output().find("<3>In Commands.cpp"), std::string::npos) << app.output();
        EXPECT_NE(app.output().find(c.error), std::string::npos) << app.output();
    }
    EXPECT_EQ(announced->device.requests().count(
                  [](const fixtures::RecordedRequest& r) { return r.port == 8080; }),
              0u);
}

TEST_F(Application, AnUnknownNameKeepsItRunning) {
    AppProcess app({"--firmware_download_update", "Nobody " + std::to_string(getpid())});
    ASSERT_TRUE(app.waitForOutput("Sync finished", kLimit)) << app.output();
    ASSERT_TRUE(app.waitForOutput("Product Status Changed REDAZERA(REDazera)", kLimit))
        << app.output();
    EXPECT_FALSE(app.waitFor(2s)) << app.output();
}

// The window ended, closed or through File > Quit, before the command's work ran to its end: the
// command ends with 1 and says so at level 3, wherever its work had got to.
TEST_F(Application, AWindowEndedBeforeTheWorkEndsWithOne) {
    enum Stage { NotFound, Downloading, Rebooting };
    enum Ending { Closed, Quit };
    const struct {
        const char* what;
        Stage stage;
        Ending ending;
    } rows[] = {
        {"--firmware_download_update, downloading, window closed", Downloading, Closed},
        {"--firmware_download_update, downloading, File > Quit", Downloading, Quit},
        {"--firmware_download_update, product not yet found, window closed", NotFound, Closed},
        {"--firmware_update, device rebooting, window closed", Rebooting, Closed},
    };
    fixtures::VirtualScreen screen;
    ASSERT_FALSE(screen.display.empty());
    fixtures::PublishServer::Route held;
    held.body = std::string(300 * 1024, 'p');
    held.stallAfter = 1024;
    environment.publish.setRoute("/vanto.update", held);
    environment.publish.setBody(
        kConf, fixtures::publishConf(
                   {vantoEntry("2.2.0 b9", "vanto.update", environment.publish.url("/vanto.update"),
                               md5Hex(held.body))}));
    const std::string file(100 * 1024, 'f');
    fixtures::writeFile(firmwareFolder() + "/own.update", file);
    auto announced = announceDevice("2.0.1 b1");
    fixtures::Watchdog watchdog(4 * kLimit, [&] {
        environment.publish.release();
        announced->device.releaseUpload();
    });

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string option =
            row.stage == Rebooting ? "--firmware_update" : "--firmware_download_update";
        std::vector<std::string> arguments{option, row.stage == NotFound ? "Nobody" : name};
        if (row.stage == Rebooting) {
            arguments.push_back("own.update");
        }
        AppProcess app(arguments, screen.clientEnvironment());
        if (row.stage == NotFound) {
            ASSERT_TRUE(app.waitForOutput("Sync finished", kLimit)) << app.output();
        } else if (row.stage == Downloading) {
            ASSERT_TRUE(app.waitForOutput(stateLine("Downloading"), kLimit)) << app.output();
        } else {
            ASSERT_TRUE(fixtures::waitUntil(
                [&] {
                    fixtures::flashWhenReported(announced->device);
                    return fixtures::rebootsOf(announced->device) > 0;
                },
                kLimit))
                << app.output();
            // The window refuses to close until the update has let the device go.
            ASSERT_TRUE(fixtures::waitUntil(
                [&] {
                    const std::string log = app.output();
                    const size_t rebooting = log.find(stateLine("Device Rebooting"));
                    return rebooting != std::string::npos &&
                           log.find("The update queue is empty", rebooting) != std::string::npos;
                },
                kLimit))
                << app.output();
        }
        EXPECT_EQ(glDriverLoadedBy(app.process().pid()), "");
        if (row.ending == Closed) {
            ASSERT_TRUE(screen.closeWindow("REDazera", kLimit)) << app.output();
        } else {
            ASSERT_TRUE(screen.chooseMenuItem("REDazera", 'f', 'q', kLimit)) << app.output();
        }
        expectExit(app, 1);
        EXPECT_TRUE(
            commandError(app, option + " failed: the application ended before its work did"))
            << app.output();
    }
    EXPECT_EQ(fixtures::filesSentTo(announced->device), (Files{{"own.update", file.size()}}));
    EXPECT_EQ(fixtures::rebootsOf(announced->device), 1u);
}

// Quitting while discovery asks devices that drip their answers who they are: the process, which
// holds the instance lock to its end, ends soon after its event loop. The bound is the
// application's own quitting: the leak check that an address-sanitizer build runs at exit, which
// on a loaded machine alone takes seconds, is left to the other tests of the executable.
TEST_F(Application, QuitsSoonWhileDrippingDevicesAreIdentified) {
    fixtures::PublishServer::Route held; // until the identity questions are under way
    held.body = fixtures::publishConf({});
    held.stallAfter = 0;
    environment.publish.setRoute(kConf, held);
    std::vector<std::unique_ptr<AnnouncedDevice>> dripping;
    for (const char* suffix : {" A", " B"}) {
        dripping.push_back(std::make_unique<AnnouncedDevice>(name + suffix, kSubtype));
        dripping.back()->device.setStatusValue("$.identity.serial", "\"VT-77\"");
        dripping.back()->device.setStatusValue("$._modules[0].state.dante_capable", "true");
        dripping.back()->device.setDrip(true);
        dripping.back()->announce(vantoTxt("2.0.1 b1"));
    }
    const char* leakOptions = getenv("LSAN_OPTIONS");
    AppProcess app({"--firmware_download_update", "REDazera"},
                   {std::string("LSAN_OPTIONS=") + (leakOptions ? leakOptions : "") +
                    " leak_check_at_exit=0"});
    ASSERT_TRUE(fixtures::waitUntil(
        [&] {
            return std::any_of(dripping.begin(), dripping.end(), [](const auto& announced) {
                return announced->device.requests().count(
                           [](const fixtures::RecordedRequest&) { return true; }) > 0;
            });
        },
        kLimit))
        << app.output();
    environment.publish.release();
    ASSERT_TRUE(
        app.waitForOutput("--firmware_download_update failed: No cloud information", kLimit))
        << app.output();
    const auto loopEnded = std::chrono::steady_clock::now();
    expectExit(app, 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - loopEnded);
    RecordProperty("quit_ms", static_cast<int>(took.count()));
    EXPECT_LT(took.count(), std::chrono::milliseconds(2s + fixtures::leeway(500ms)).count())
        << "ms\n"
        << app.output();
}

} // namespace
