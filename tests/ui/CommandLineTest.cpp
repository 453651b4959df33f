/*
 * Pins down how program arguments become a CommandLine and how that value becomes a command
 * object. A table feeds argument lists to parseCommandLine and compares the four resulting fields;
 * a shorter test covers the count-and-pointer overload. The last test passes parsed lines on to
 * makeCommand together with a Core and checks the dynamic type of the object it returns. Malformed
 * input is expected to leave fields empty and the command at None, not to raise an error.
 */
#include "CommandLine.h"
#include "Commands.h"

#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zr::portal {
namespace {

using Command = CommandLine::Command;

TEST(CommandLineParse, Cases) {
    const struct {
        const char* what;
        // Matching an option does not consume its values: the scan still looks at them as options.
        // With "--firmware_update", "--uid", "X", the command takes "--uid" as product name and
        // "X" as package file, then "--uid" is matched itself and sets uid to "X".
        std::vector<std::string> arguments; // the program path first
        std::string uid;
        Command command;
        std::string productName;
        // Empty for FirmwareDownloadUpdate, even after an earlier update: "B", "f" followed by a
        // download of "A" must leave "A" and "", so a later command also clears the file name.
        std::string packageFile;
    } rows[] = {
        // clang-format off
        {"nothing", {"redazera"}, "", Command::None, "", ""},
        {"no arguments at all", {}, "", Command::None, "", ""},
        {"a later uid replaces an earlier one", {"redazera", "--uid", "A", "--uid", "B"}, "B",
         Command::None, "", ""},
        {"a value is examined as an option too", {"redazera", "--uid", "--firmware_update"},
         "--firmware_update", Command::None, "", ""},
        {"update with only one argument", {"redazera", "--firmware_update", "B"}, "",
         Command::None, "", ""},
        {"download and update without its argument", {"redazera", "--firmware_download_update"},
         "", Command::None, "", ""},
        {"uid without its argument", {"redazera", "--uid"}, "", Command::None, "", ""},
        {"update", {"redazera", "--firmware_update", "B", "f.bin"}, "", Command::FirmwareUpdate,
         "B", "f.bin"},
        {"download and update", {"redazera", "--firmware_download_update", "dante_A"}, "",
         Command::FirmwareDownloadUpdate, "dante_A", ""},
        {"the last command wins", {"redazera", "--firmware_download_update", "A",
         "--firmware_update", "B", "f"}, "", Command::FirmwareUpdate, "B", "f"},
        {"the last command wins, the other way round", {"redazera", "--firmware_update", "B", "f",
         "--firmware_download_update", "A"}, "", Command::FirmwareDownloadUpdate, "A", ""},
        {"an update's values are options as well", {"redazera", "--firmware_update", "--uid", "X"},
         "X", Command::FirmwareUpdate, "--uid", "X"},
        {"a command's product name may be a later option",
         {"redazera", "--firmware_download_update", "--firmware_update", "B", "f"}, "",
         Command::FirmwareUpdate, "B", "f"},
        {"the program path is examined as well", {"--uid", "P"}, "P", Command::None, "", ""},
        {"options compare exactly", {"redazera", "--UID", "A", "--uid=B", "-uid", "C",
         "--firmware_update ", "B", "f"}, "", Command::None, "", ""},
        {"other arguments are ignored", {"redazera", "-platform", "offscreen", "--uid", "U", "x"},
         "U", Command::None, "", ""},
        // clang-format on
    };
    for (const auto& row : rows) {
        // Names the row in a failure message; the EXPECT checks don't stop the loop, so one run
        // reports each failing row.
        SCOPED_TRACE(row.what);
        const CommandLine parsed = parseCommandLine(row.arguments);
        EXPECT_EQ(parsed.uid, row.uid);
        EXPECT_EQ(parsed.command, row.command);
        EXPECT_EQ(parsed.productName, row.productName);
        EXPECT_EQ(parsed.packageFile, row.packageFile);
    }
}

TEST(CommandLineParse, FromArgv) {
    const char* argv[] = {"redazera", "--uid", "A", "--firmware_update", "B", "f"};
    const CommandLine parsed = parseCommandLine(6, argv);
    EXPECT_EQ(parsed.uid, "A");
    EXPECT_EQ(parsed.command, Command::FirmwareUpdate);
    // With a count of 0 the null array must not be read.
    EXPECT_EQ(parseCommandLine(0, nullptr).command, Command::None);
}

TEST(CommandLineMakeCommand, OneObjectOfTheCommandAsked) {
    fixtures::TempHome home;
    Core core;
    CommandLine line;
    // A line without a command gives an empty pointer, so a caller has to test the result before
    // using it.
    EXPECT_FALSE(makeCommand(&core, line));
    // Both commands are present, and the later one decides which single object is made.
    line = parseCommandLine(
        {"redazera", "--firmware_download_update", "A", "--firmware_update", "B", "f"});
    std::unique_ptr<ICmd> command = makeCommand(&core, line);
    // The cast also yields null for an empty pointer, so this checks both that an object exists
    // and its type.
    EXPECT_TRUE(dynamic_cast<CmdFirmwareUpdate*>(command.get()));
    line = parseCommandLine({"redazera", "--firmware_download_update", "A"});
    // The new command is built before the assignment destroys the old one, so for a moment both
    // exist on the same core.
    command = makeCommand(&core, line);
    EXPECT_TRUE(dynamic_cast<CmdFirmwareDownloadUpdate*>(command.get()));
}

} // namespace
} // namespace zr::portal
