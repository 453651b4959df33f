#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zr::portal {

class Core;
class ICmd;

inline constexpr const char* kFirmwareUpdateOption = "--firmware_update";
inline constexpr const char* kFirmwareDownloadUpdateOption = "--firmware_download_update";

// What the command line asks for.
struct CommandLine {
    enum class Command { None, FirmwareUpdate, FirmwareDownloadUpdate };

    std::string uid;
    Command command = Command::None;
    std::string productName;
    std::string packageFile; // FirmwareUpdate only
};

// Every argument, the program path included, is examined as an option, values too: "--uid" takes
// the next argument, "--firmware_update" the next two, "--firmware_download_update" the next one;
// an option without enough arguments after it is ignored, and so is every other argument. A later
// "--uid" or command replaces an earlier one.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);
CommandLine parseCommandLine(int argc, const char* const* argv);

// The option that names command; empty for none.
const char* commandOption(CommandLine::Command command);

// The command the line asks for, registered with core; none when it asks for none.
std::unique_ptr<ICmd> makeCommand(Core* core, const CommandLine& commandLine);

} // namespace zr::portal
