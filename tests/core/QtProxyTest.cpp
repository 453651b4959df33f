/*
 * Drives the proxy that looks up settings and installs packages through outside tools, with
 * recording fakes in place of those tools. Settings tests point two environment variables at files
 * in a temporary folder, then build a proxy and query it. Install tests use InstallRig, where the
 * fake hdiutil names a prepared folder as the mounted volume; they then compare the result, the
 * recorded arguments, the log and the files left behind. Environment, files and fakes are set up
 * ahead of the proxy, so they are in place for its whole life.
 */
#include "core/QtProxy.h"
#include "fixtures/FakeTools.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempHome.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using fixtures::FakeTools;
using fixtures::writeFile;
using testing::ElementsAre;
using testing::HasSubstr;
using zr::portal::QtProxy;

namespace {

// Points both settings variables into one temporary folder, so the real settings of the machine
// play no part. folder has to stay the first member, because the other two build their paths from
// it. No file is created here; a test that writes none sees both as missing.
struct SettingsFiles {
    fixtures::TempFolder folder;
    fixtures::ScopedEnv system{"REDAZERA_SYSTEM_SETTINGS", folder.file("system/settings.ini")};
    fixtures::ScopedEnv user{"REDAZERA_USER_SETTINGS", folder.file("user/settings.ini")};
};

TEST(QtProxySettings, MachineWideFileWinsKeyByKey) {
    SettingsFiles files;
    writeFile(files.folder.file("system/settings.ini"),
              "disable_this=1\npublish_file=https://system.example/conf.json\n"
              "publish_lvl=yes\nsystem_only=42\n");
    writeFile(files.folder.file("user/settings.ini"),
              "disable_this=5\npublish_file=https://user.example/conf.json\npublish_lvl=1\n"
              "zeroconf_ext=1\nhttp_credential=name:secret\nword=yes\n");
    QtProxy proxy;

    // Neither file holds -7 or 0, so a result of -7 can only mean that the key was missing, and 0
    // that its text was no number.
    const struct {
        const char* key;
        int value;
    } ints[] = {
        {"disable_this", 1},                      // both files: the machine-wide value
        {"system_only", 42}, {"zeroconf_ext", 1}, // only the user's file
        {"missing", -7},                          // neither: the default
        {"word", 0},                              // not a number: 0, not the default
        {"publish_lvl", 0}, // not a number in the winning file; the user's 1 is not looked at
    };
    for (const auto& c : ints) {
        EXPECT_EQ(proxy.getInt(c.key, -7), c.value) << c.key;
    }
    // system_only is read as a number above and as text here: the getter decides the type, not the
    // file.
    const struct {
        const char* key;
        const char* value;
    } strings[] = {
        {"publish_file", "https://system.example/conf.json"},
        {"http_credential", "name:secret"},
        {"missing", "fallback"},
        {"system_only", "42"},
    };
    for (const auto& c : strings) {
        EXPECT_EQ(proxy.getString(c.key, "fallback"), c.value) << c.key;
    }
    // A null key counts as missing and gives the default.
    EXPECT_EQ(proxy.getInt(nullptr, 3), 3);
}

TEST(QtProxySettings, MissingFilesGiveDefaults) {
    SettingsFiles files;
    QtProxy proxy;
    EXPECT_EQ(proxy.getInt("disable_this", 0), 0);
    EXPECT_EQ(proxy.getString("publish_file", ""), "");
    // The folder is checked and not just the file, since writing the file would first have to
    // create the folder.
    EXPECT_FALSE(fs::exists(files.folder.file("user"))) << "settings files are never written";
}

TEST(QtProxySettings, UserFileDefaultsToTheDesktopDataLocation) {
    fixtures::TempHome home;
    fixtures::TempFolder folder;
    fixtures::ScopedEnv system{"REDAZERA_SYSTEM_SETTINGS", folder.file("absent.ini")};
    // An empty variable counts as unset, here and for XDG_DATA_HOME, so the path falls back to
    // .local/share below the temporary home.
    fixtures::ScopedEnv user{"REDAZERA_USER_SETTINGS", ""};
    fixtures::ScopedEnv data{"XDG_DATA_HOME", ""};
    writeFile(home.file(".local/share/REDazera/settings.ini"), "zeroconf_ext=1\n");
    QtProxy proxy;
    EXPECT_EQ(proxy.getInt("zeroconf_ext", 0), 1);
}

TEST(QtProxySettings, ReadsFromManyThreadsAtOnce) {
    SettingsFiles files;
    writeFile(files.folder.file("system/settings.ini"), "disable_this=1\n");
    writeFile(files.folder.file("user/settings.ini"), "publish_file=user\n");
    QtProxy proxy;
    std::vector<std::thread> threads;
    // The threads share one proxy and only count mismatches; the single check follows after the
    // joins. 4 threads with 200 rounds of 3 reads make 2400 reads that must all agree.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The three reads take a key from the system file, one from the user file and one
                // found in neither.
                wrong += proxy.getInt("disable_this", 0) != 1;
                wrong += proxy.getString("publish_file", "") != "user";
                wrong += proxy.getInt("missing", 9) != 9;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A disk image as the fake hdiutil "mounts" it: a folder under <root>/Volumes that the test
// fills, named in the tool's output the way the real one prints it.
struct InstallRig {
    explicit InstallRig(const std::string& volumeName = "Tool") {
        tools.add("hdiutil");
        tools.add("open");
        mountPoint = root.file("Volumes/" + volumeName);
        fs::create_directories(mountPoint);
        fs::create_directories(applications());
        // Tabs part the fields because the volume name may itself hold spaces, as in the test with
        // the odd name. The folder named here must already exist, as the proxy goes on to search
        // it.
        tools.setOutput("hdiutil", "mount", "/dev/disk4s1\tApple_HFS\t" + mountPoint + "\n");
    }
    std::string applications() const { return root.file("Applications"); }
    // Both places lie below the temporary root, so nothing is copied into the machine's own
    // applications folder.
    QtProxy::Options options() const { return {root.file("Volumes"), applications()}; }

    fixtures::TempFolder root;
    FakeTools tools;
    fixtures::LogCapture log;
    // No test reads this member; it keeps proxies built beside the rig away from real settings
    // files.
    SettingsFiles settings;
    std::string mountPoint;
};

TEST(QtProxyInstall, DiskImages) {
    // A package file is found in subfolders too and wins over an application, as the first row
    // shows. An application counts only at the top of the image and is copied, not opened. If
    // neither is found the result is -1. The name "tool.DMG" shows that the extension is matched
    // without regard to case.
    const struct {
        const char* name;
        const char* image;
        void (*fill)(const std::string& mountPoint);
        int openExit;
        bool withDestination;
        int result;
        const char* installed; // below the applications folder, or the destination
        bool opened;
        const char* logged;
    } cases[] = {
        {"package in a subfolder", "Tool.dmg",
         [](const std::string& m) {
             writeFile(m + "/Extras/Tool Installer.pkg", "pkg");
             fixtures::writeBundle(m + "/Tool.app", "com.example.tool", "1.0", "1");
         },
         0, false, 0, nullptr, true, "Install command: open -W "},
        {"package result passes through", "Tool.dmg",
         [](const std::string& m) { writeFile(m + "/Tool Installer.pkg", "pkg"); }, 3, false, 3,
         nullptr, true, "find:\\n"},
        {"application at the top", "Tool.dmg",
         [](const std::string& m) { fixtures::writeBundle(m + "/Tool.app", "t", "1.0", "1"); }, 0,
         false, 0, "Tool.app", false, "native::copyFile("},
        {"application to the destination", "tool.DMG",
         [](const std::string& m) { fixtures::writeBundle(m + "/Tool.app", "t", "1.0", "1"); }, 0,
         true, 0, "Custom Place", false, "native::copyFile("},
        {"application only in a subfolder", "Tool.dmg",
         [](const std::string& m) { fixtures::writeBundle(m + "/Sub/Tool.app", "t", "1.0", "1"); },
         0, false, -1, nullptr, false, "output is empty\n"},
        {"nothing in the image", "Tool.dmg", [](const std::string&) {}, 0, false, -1, nullptr,
         false, "output is empty\n"},
        // A package that is a folder, not a file, is no installer package.
        {"package folder only", "Tool.dmg",
         [](const std::string& m) { fs::create_directories(m + "/Folder.pkg"); }, 0, false, -1,
         nullptr, false, "output is empty\n"},
    };
    for (const auto& c : cases) {
        // A new rig for each row, so the calls, log and folders checked below belong to that row
        // alone.
        InstallRig rig;
        c.fill(rig.mountPoint);
        // Replaces the rig's fake with one that ends with this row's exit code, so it must come
        // before install.
        rig.tools.add("open", c.openExit);
        // The image is never created: the fake hdiutil records the path and prints its prepared
        // output.
        const std::string image = rig.root.file(c.image);
        const std::string destination = rig.root.file("Custom Place");
        QtProxy proxy(rig.options());

        testing::internal::CaptureStdout();
        EXPECT_EQ(proxy.install(image.c_str(), c.withDestination ? destination.c_str() : nullptr),
                  c.result)
            << c.name;
        testing::internal::GetCapturedStdout();

        // The unmount is waited for, so the checks do not depend on it having ended when install
        // returns. The size is asserted because both entries are indexed next.
        const auto hdiutil = rig.tools.waitForCalls("hdiutil", 2);
        ASSERT_EQ(hdiutil.size(), 2u) << c.name;
        EXPECT_THAT(hdiutil[0], ElementsAre("mount", image)) << c.name;
        EXPECT_THAT(hdiutil[1], ElementsAre("unmount", rig.mountPoint)) << c.name;
        EXPECT_TRUE(rig.log.contains(c.logged)) << c.name;
        // Each message is one line: its inner line breaks are escaped.
        EXPECT_TRUE(rig.log.contains("mountedPath:\\n" + rig.mountPoint + "\n")) << c.name;
        EXPECT_TRUE(rig.log.contains("unmount command:\\nhdiutil unmount " + rig.mountPoint))
            << c.name;
        // Info.plist lies inside the bundle, so an empty target folder would not pass. A given
        // destination becomes the bundle itself: the result is "Custom Place/Contents", not
        // "Custom Place/Tool.app/Contents".
        if (c.installed) {
            const std::string target =
                c.withDestination ? destination : rig.applications() + "/" + c.installed;
            EXPECT_TRUE(fs::exists(target + "/Contents/Info.plist")) << c.name;
            EXPECT_TRUE(rig.log.contains("native::copyFile(" + rig.mountPoint + "/Tool.app, " +
                                         target + ")...\n"))
                << c.name;
        } else {
            // Packages are left to open, so the proxy copies nothing for them, even where the
            // image also holds an application.
            EXPECT_TRUE(fs::is_empty(rig.applications())) << c.name;
            EXPECT_FALSE(fs::exists(destination)) << c.name;
        }
        // The text and priority 3 must be on the same line, which is why the lines are searched
        // one by one; contains would accept the text at any priority.
        if (c.result == -1) {
            bool errorLine = false;
            for (const auto& line : rig.log.lines()) {
                errorLine |= line.priority == 3 && line.text.find(c.logged) != std::string::npos;
            }
            EXPECT_TRUE(errorLine) << c.name;
        }
        const auto open = rig.tools.calls("open");
        ASSERT_EQ(open.size(), c.opened ? 1u : 0u) << c.name;
        // With -W, open waits until the application it started has quit; without it, install would
        // return while the installer is still running.
        if (c.opened) {
            EXPECT_THAT(open[0], ElementsAre("-W", HasSubstr("Tool Installer.pkg"))) << c.name;
        }
    }
}

TEST(QtProxyInstall, OnlyTheFirstListedPackageIsInstalled) {
    InstallRig rig;
    writeFile(rig.mountPoint + "/A.pkg", "a");
    writeFile(rig.mountPoint + "/B.pkg", "b");
    rig.tools.add("open", 4);
    QtProxy proxy(rig.options());
    EXPECT_EQ(proxy.install(rig.root.file("Tool.dmg").c_str(), nullptr), 4);
    const auto open = rig.tools.calls("open");
    ASSERT_EQ(open.size(), 1u);
    // Either package will do, because the order in which a folder is listed is not fixed. What
    // counts is that open ran once and that its exit code, 4, came back.
    EXPECT_THAT(open[0][1], testing::AnyOf(rig.mountPoint + "/A.pkg", rig.mountPoint + "/B.pkg"));
}

TEST(QtProxyInstall, DiskImageWithoutMountPoint) {
    InstallRig rig;
    rig.tools.setOutput("hdiutil", "mount", "hdiutil: mount failed - no mountable file systems\n");
    QtProxy proxy(rig.options());
    EXPECT_EQ(proxy.install(rig.root.file("Tool.dmg").c_str(), nullptr), -1);
    const auto hdiutil = rig.tools.waitForCalls("hdiutil", 2);
    ASSERT_EQ(hdiutil.size(), 2u);
    // Unmounted in every case, here with an empty mount point.
    EXPECT_THAT(hdiutil[1], ElementsAre("unmount", ""));
    // Without a mount point there is no folder to search, so neither a search nor an installer may
    // follow.
    EXPECT_FALSE(rig.log.contains("find:"));
    EXPECT_TRUE(rig.tools.calls("open").empty());
}

TEST(QtProxyInstall, FailedCopyStillUnmounts) {
    InstallRig rig;
    fixtures::writeBundle(rig.mountPoint + "/Tool.app", "t", "1.0", "1");
    QtProxy proxy(rig.options());
    // The parent folder "missing" does not exist, so the copy has nowhere to put the bundle and
    // fails.
    const std::string destination = rig.root.file("missing/Tool.app");
    testing::internal::CaptureStdout();
    EXPECT_EQ(proxy.install(rig.root.file("Tool.dmg").c_str(), destination.c_str()), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("native::copyFile failed with error: "));
    EXPECT_TRUE(rig.log.contains("native::copyFile failed:\n"));
    // The second call is the unmount; if the failure skipped it, the volume would stay mounted.
    EXPECT_EQ(rig.tools.waitForCalls("hdiutil", 2).size(), 2u);
}

// No part of a path may be taken apart or expanded on its way to a tool.
TEST(QtProxyInstall, PathsReachEveryToolAsOneArgument) {
    // A shell would act on the quotes, the variable, the backticks, the semicolon and the pipe.
    // Volume, application, image and package all carry this name, so one test covers mounting,
    // searching, copying and opening.
    const std::string odd = "My \"odd\" 'name' $HOME `x` ;|&";
    InstallRig rig(odd);
    fixtures::writeBundle(rig.mountPoint + "/" + odd + ".app", "t", "1.0", "1");
    const std::string image = rig.root.file(odd + ".dmg");
    QtProxy proxy(rig.options());

    testing::internal::CaptureStdout();
    EXPECT_EQ(proxy.install(image.c_str(), nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(rig.applications() + "/" + odd + ".app/Contents/Info.plist"));
    const auto hdiutil = rig.tools.waitForCalls("hdiutil", 2);
    ASSERT_EQ(hdiutil.size(), 2u);
    EXPECT_THAT(hdiutil[0], ElementsAre("mount", image));
    EXPECT_THAT(hdiutil[1], ElementsAre("unmount", rig.mountPoint));

    const std::string package = rig.root.file(odd + ".pkg");
    EXPECT_EQ(proxy.install(package.c_str(), nullptr), 0);
    // This is the only call to open, since the application in the image was copied.
    EXPECT_THAT(rig.tools.calls("open"), ElementsAre(ElementsAre("-W", package)));
}

TEST(QtProxyInstall, OtherPackagesAreOpenedAndGiveOpensExitCode) {
    for (int exitCode : {0, 1, 7}) {
        InstallRig rig;
        rig.tools.add("open", exitCode);
        QtProxy proxy(rig.options());
        const std::string package = rig.root.file("Tool.pkg");
        // A destination has no effect on a package, so "/ignored" must not turn up among open's
        // arguments.
        EXPECT_EQ(proxy.install(package.c_str(), "/ignored"), exitCode);
        EXPECT_THAT(rig.tools.calls("open"), ElementsAre(ElementsAre("-W", package)));
        EXPECT_TRUE(rig.tools.calls("hdiutil").empty());
        EXPECT_TRUE(rig.log.contains("Install command: open -W " + package + "\n"));
    }
}

// Qt reports exit code 0 for a program that never started; that must not pass for success.
TEST(QtProxyInstall, ToolsThatCannotStartFail) {
    // InstallRig is not used because it registers working tools, and this test needs them to be
    // absent or unable to start.
    SettingsFiles settings;
    fixtures::TempFolder root;
    FakeTools tools(false); // nothing else on PATH: no hdiutil, no find
    tools.addUnstartable("open");
    fixtures::LogCapture log;
    QtProxy proxy(QtProxy::Options{root.file("Volumes"), root.file("Applications")});

    EXPECT_EQ(proxy.install(root.file("Tool.pkg").c_str(), nullptr), -1);
    EXPECT_TRUE(log.contains("open could not be started: "));
    EXPECT_EQ(proxy.install(root.file("Tool.dmg").c_str(), nullptr), -1);
    EXPECT_TRUE(log.contains("hdiutil could not be started: "));
    const char* arguments[] = {"x"};
    // run is checked directly as well, once with a tool that is present but cannot start and once
    // with one that does not exist.
    EXPECT_EQ(proxy.run("open", nullptr, 1, arguments, true), -1);
    EXPECT_EQ(proxy.run("no-such-tool", nullptr, 1, arguments, true), -1);
    // No call was recorded, so the -1 came from the failed start and not from a tool's own exit
    // code.
    EXPECT_TRUE(tools.calls("open").empty());
}

TEST(QtProxyInstall, WorksOnAThreadWithoutEventLoop) {
    InstallRig rig;
    fixtures::writeBundle(rig.mountPoint + "/Tool.app", "t", "1.0", "1");
    QtProxy proxy(rig.options());
    // Empty until the thread stores a result, so a missing answer cannot be taken for 0.
    std::optional<int> result;
    testing::internal::CaptureStdout();
    // A plain std::thread runs no Qt event loop, so install has to see its tools finish without
    // one. The join also makes it safe to read result afterwards.
    std::thread([&] { result = proxy.install(rig.root.file("Tool.dmg").c_str(), nullptr); }).join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::exists(rig.applications() + "/Tool.app/Contents/Info.plist"));
}

TEST(QtProxyRun, PassesExactlyCountArguments) {
    SettingsFiles settings;
    fixtures::TempFolder work;
    FakeTools tools;
    tools.add("recorder", 5);
    QtProxy proxy;
    // The array holds three entries and no closing null, while the calls pass a count of 2 or 0.
    // If run read past the count, "third" would appear among the recorded arguments.
    const char* arguments[] = {"first argument", "$second", "third"};

    EXPECT_EQ(proxy.run("recorder", work.path().c_str(), 2, arguments, true), 5);
    EXPECT_THAT(tools.calls("recorder"), ElementsAre(ElementsAre("first argument", "$second")));
    // Both paths are resolved, since the temporary folder may lie behind a symbolic link and be
    // spelled in two ways.
    EXPECT_EQ(fs::canonical(tools.workingFolder("recorder")), fs::canonical(work.path()));

    // When run does not wait it cannot know the exit code, so it gives 0 although recorder ends
    // with 5. Waiting for the second record also keeps the next call at index 2.
    EXPECT_EQ(proxy.run("recorder", nullptr, 2, arguments, false), 0);
    const auto calls = tools.waitForCalls("recorder", 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], ElementsAre("first argument", "$second"));
    EXPECT_EQ(proxy.run("recorder", nullptr, 0, arguments, true), 5);
    EXPECT_TRUE(tools.calls("recorder")[2].empty());
}

} // namespace
