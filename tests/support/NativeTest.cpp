/*
 * Checks bundle lookup and bundle copying on real temporary folders. The lookup test plants
 * bundles under two roots and runs a table of identifiers over them. The copy tests build a source
 * bundle, put something at the destination, run the copy while standard output is captured, then
 * compare the trees through snapshot and the neighbouring names through namesIn. Rename failures
 * come from a replacement function that is reset right after the copy, as it would otherwise act
 * on later copies too.
 */
#include "support/Native.h"
#include "fixtures/FakeTools.h"
#include "fixtures/TempHome.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using fixtures::readFile;
using fixtures::writeFile;
using testing::HasSubstr;

namespace {

// Declaration order matters: redirect asks applications for its path while being initialised, so
// it has to stay below it. Destruction runs backwards, so redirect goes before the folder it
// names.
struct AppFolders {
    fixtures::TempHome home;
    fixtures::TempFolder applications;
    fixtures::ScopedEnv redirect{"REDAZERA_APPLICATIONS_DIR", applications.path()};
};

TEST(NativeGetApplicationInfo, FindsBundlesByIdentifier) {
    AppFolders folders;
    const std::string apps = folders.applications.path();
    fixtures::writeBundle(apps + "/Top.app", "com.example.top", "2.4", "1234");
    // An empty revision here and a null one in the next bundle must both read as 0, so version 2.4
    // is reported as 2.4.0.
    fixtures::writeBundle(apps + "/Vendor/Suite/Deep.app", "com.example.deep", "2.4", "");
    fixtures::writeBundle(apps + "/NoRevision.app", "com.example.norev", "2.4", nullptr);
    fixtures::writeBundle(apps + "/NoVersion.app", "com.example.noversion", nullptr, "5");
    fixtures::writeBundle(folders.home.file("Applications/Mine.app"), "com.example.mine", "1.0",
                          "7");
    // Bundles inside a bundle and in hidden (staging) folders are not installed applications.
    fixtures::writeBundle(apps + "/Top.app/Contents/Helpers/Inner.app", "com.example.inner", "1",
                          "1");
    fixtures::writeBundle(apps + "/.Top.app.Ab12Cd/Top.app", "com.example.staged", "1", "1");
    // A version of another type than text counts as missing.
    writeFile(apps + "/Typed.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.typed</string>"
              "<key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>");

    const struct {
        const char* identifier;
        bool found;
        std::string path;
        const char* version;
    } cases[] = {
        {"com.example.top", true, apps + "/Top.app", "2.4.1234"},
        {"com.example.deep", true, apps + "/Vendor/Suite/Deep.app", "2.4.0"},
        {"com.example.norev", true, apps + "/NoRevision.app", "2.4.0"},
        {"com.example.mine", true, folders.home.file("Applications/Mine.app"), "1.0.7"},
        {"com.example.noversion", false, "", ""},
        {"com.example.typed", false, "", ""},
        {"com.example.inner", false, "", ""},
        {"com.example.staged", false, "", ""},
        {"com.example.absent", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // Both fields start with a marker, so a failed lookup that has already written one of them
        // is caught.
        native::AppInfo info{"untouched", "untouched"};
        EXPECT_EQ(native::getApplicationInfo(c.identifier, info), c.found) << c.identifier;
        EXPECT_EQ(info.path, c.found ? c.path : "untouched") << c.identifier;
        EXPECT_EQ(info.version, c.found ? c.version : "untouched") << c.identifier;
    }
}

// Everything below a root that a copy must reproduce: kind, mode, content or link target.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Keys are paths relative to the root, so trees at different places can compare equal,
    // whatever order their folders are read in.
    std::map<std::string, std::string> entries;
    auto describe = [](const fs::path& path) {
        struct stat info {};
        // lstat describes a link itself, not what it points to. If it fails, the zeroed record
        // gives the text "0 ", so a missing root still yields one entry.
        lstat(path.c_str(), &info);
        // The mode holds the kind as well as the permission bits: a regular file with 04751 is
        // 0104751 in octal, written as 35305.
        std::string text = std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode)) {
            return text + "-> " + fs::read_symlink(path).string();
        }
        return S_ISREG(info.st_mode) ? text + readFile(path.string()) : text;
    };
    entries["."] = describe(root);
    // is_directory follows links, so without the first check a root that links to a folder would
    // be walked as if it were that folder.
    if (!fs::is_symlink(root) && fs::is_directory(root)) {
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            entries[it->path().lexically_relative(root).string()] = describe(it->path());
        }
    }
    return entries;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    // Folders are read in no fixed order, and the callers compare whole lists. Hidden names are
    // listed too, so a leftover staging folder shows.
    std::sort(names.begin(), names.end());
    return names;
}

// A bundle with the parts a plain copy tends to lose: odd modes and links.
std::string makeSourceBundle(const fixtures::TempFolder& folder) {
    const std::string src = folder.file("src/Tool.app");
    writeFile(src + "/Contents/MacOS/tool", "#!/bin/sh\necho new\n");
    // The explicit length keeps the zero byte at the front, which would otherwise end the text at
    // once. The 8 bytes are the seven written out plus the literal's closing zero.
    writeFile(src + "/Contents/Resources/data.bin", std::string("\0\1\2 new", 8));
    // 04751 includes the set-user-ID bit. It is set after the content, since writing to a file can
    // clear that bit.
    chmod((src + "/Contents/MacOS/tool").c_str(), 04751);
    chmod((src + "/Contents/Resources").c_str(), 0705);
    symlink("../Resources/data.bin", (src + "/Contents/MacOS/data").c_str());
    symlink("/nonexistent/target", (src + "/Contents/dangling").c_str());
    return src;
}

void makeOldBundle(const std::string& dst) {
    writeFile(dst + "/Contents/MacOS/tool", "old\n");
    // The source has no such file, so a copy that merged into the old tree instead of replacing it
    // would leave it behind and the snapshots would differ.
    writeFile(dst + "/Contents/OnlyInOld.txt", "old\n");
}

TEST(NativeCopyFile, ReplacesWhateverIsAtTheDestination) {
    const struct {
        const char* name;
        void (*prepare)(const std::string& dst);
    } cases[] = {
        {"absent", [](const std::string&) {}},
        {"old bundle", makeOldBundle},
        {"plain file", [](const std::string& dst) { writeFile(dst, "old\n"); }},
        {"link to a folder",
         [](const std::string& dst) {
             // The target folder sits beside the link, so its name is among those expected
             // afterwards.
             writeFile(dst + ".target/keep.txt", "keep\n");
             symlink((dst + ".target").c_str(), dst.c_str());
         }},
    };
    for (const auto& c : cases) {
        fixtures::TempFolder folder;
        const std::string src = makeSourceBundle(folder);
        const std::string dst = folder.file("apps/Tool.app");
        fs::create_directories(folder.file("apps"));
        c.prepare(dst);
        const auto leftBefore = namesIn(folder.file("apps"));

        testing::internal::CaptureStdout();
        EXPECT_TRUE(native::copyFile(src, dst)) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(out, "native::copyFile: src: " + src + "\nnative::copyFile: dst: " + dst + "\n")
            << c.name;
        EXPECT_EQ(snapshot(dst), snapshot(src)) << c.name;
        // No staging folder or old tree stays behind beside the destination.
        auto expectedNames = leftBefore;
        // Only the absent case lacks the name beforehand: its list grows from empty to Tool.app,
        // while the others must keep exactly the names they had.
        if (std::find(expectedNames.begin(), expectedNames.end(), "Tool.app") ==
            expectedNames.end()) {
            expectedNames.push_back("Tool.app");
            std::sort(expectedNames.begin(), expectedNames.end());
        }
        EXPECT_EQ(namesIn(folder.file("apps")), expectedNames) << c.name;
        if (fs::exists(dst + ".target")) {
            EXPECT_EQ(readFile(dst + ".target/keep.txt"), "keep\n") << "link was followed";
        }
    }
}

// The replacement functions capture nothing, so their count of moves lives out here and goes back
// to 0 before each copy.
int g_renameCalls = 0;

int realRename(const char* from, const char* to, unsigned int flags) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// Fails the way a system call does, with -1 and errno set; the text of that error is what the
// output must then contain.
int failing(int error) {
    errno = error;
    return -1;
}

TEST(NativeCopyFile, FailureLeavesTheOldDestinationAsItWas) {
    const struct {
        const char* name;
        void (*breakSource)(const std::string& src);
        native::testing::RenameFunction rename;
        const char* message;
    } cases[] = {
        {"source missing", [](const std::string& src) { fs::remove_all(src); }, nullptr,
         "No such file or directory"},
        // Fails midway: the entries before the FIFO have already been copied.
        {"special file in source",
         [](const std::string& src) { mkfifo((src + "/Contents/zz-fifo").c_str(), 0644); }, nullptr,
         "special file"},
        {"swap fails", nullptr,
         [](const char* from, const char* to, unsigned int flags) {
             // Only the exchange fails. EIO, unlike the EINVAL of the next case, does not say that
             // swapping is unsupported, so the copy must give up rather than try plain moves.
             return flags & RENAME_EXCHANGE ? failing(EIO) : realRename(from, to, flags);
         },
         "Input/output error"},
        // Without an atomic swap the old tree goes aside and must come back.
        {"move into place fails", nullptr,
         [](const char* from, const char* to, unsigned int flags) {
             if (flags & RENAME_EXCHANGE) {
                 return failing(EINVAL);
             }
             // Refused exchanges are not counted. Move 1 puts the old tree aside, move 2 would
             // bring in the new one and fails, and later moves work so that the old tree can
             // return.
             return ++g_renameCalls == 2 ? failing(ENOSPC) : realRename(from, to, flags);
         },
         "No space left on device"},
    };
    for (const auto& c : cases) {
        fixtures::TempFolder folder;
        const std::string src = makeSourceBundle(folder);
        const std::string dst = folder.file("apps/Tool.app");
        makeOldBundle(dst);
        symlink("MacOS/tool", (dst + "/Contents/link").c_str());
        if (c.breakSource) {
            c.breakSource(src);
        }
        const auto before = snapshot(dst);
        g_renameCalls = 0;
        native::testing::setRenameFunction(c.rename);

        testing::internal::CaptureStdout();
        EXPECT_FALSE(native::copyFile(src, dst)) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        native::testing::setRenameFunction(nullptr);

        EXPECT_THAT(out, HasSubstr("native::copyFile: src: " + src + "\n")) << c.name;
        EXPECT_THAT(out, HasSubstr("native::copyFile failed with error: ")) << c.name;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.name;
        EXPECT_EQ(snapshot(dst), before) << c.name;
        EXPECT_EQ(namesIn(folder.file("apps")), std::vector<std::string>{"Tool.app"}) << c.name;
    }
}

TEST(NativeCopyFile, FallsBackWhenTheFilesystemCannotSwap) {
    fixtures::TempFolder folder;
    const std::string src = makeSourceBundle(folder);
    const std::string dst = folder.file("apps/Tool.app");
    makeOldBundle(dst);
    native::testing::setRenameFunction([](const char* from, const char* to, unsigned int flags) {
        // Both flags are refused, so the copy has to manage the replacement with plain renames
        // alone.
        return flags & (RENAME_EXCHANGE | RENAME_NOREPLACE) ? failing(EINVAL)
                                                            : realRename(from, to, flags);
    });
    testing::internal::CaptureStdout();
    const bool copied = native::copyFile(src, dst);
    testing::internal::GetCapturedStdout();
    native::testing::setRenameFunction(nullptr);

    EXPECT_TRUE(copied);
    EXPECT_EQ(snapshot(dst), snapshot(src));
    EXPECT_EQ(namesIn(folder.file("apps")), std::vector<std::string>{"Tool.app"});
}

TEST(NativeCopyFile, MissingDestinationFolderFails) {
    fixtures::TempFolder folder;
    const std::string src = makeSourceBundle(folder);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(native::copyFile(src, folder.file("missing/Tool.app")));
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                HasSubstr("native::copyFile failed with error: "));
    // The copy must not create the parent folder, not even on its way to failing.
    EXPECT_FALSE(fs::exists(folder.file("missing")));
}

} // namespace
