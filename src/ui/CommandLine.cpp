/*
 * Turns the argument list into one request, and that request into a command object that already
 * listens to the core. Parsing checks only how many arguments follow an option; the command itself
 * looks for the product and package later.
 */
#include "CommandLine.h"

#include "Commands.h"

namespace zr::portal {

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLine result;
    const size_t count = arguments.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string& argument = arguments[i];
        // With 4 arguments and i = 1 this is 2, just enough for a firmware update.
        const size_t following = count - i - 1;
        if (argument == "--uid" && following >= 1) {
            result.uid = arguments[i + 1];
        } else if (argument == kFirmwareUpdateOption && following >= 2) {
            result.command = CommandLine::Command::FirmwareUpdate;
            result.productName = arguments[i + 1];
            result.packageFile = arguments[i + 2];
        } else if (argument == kFirmwareDownloadUpdateOption && following >= 1) {
            result.command = CommandLine::Command::FirmwareDownloadUpdate;
            result.productName = arguments[i + 1];
            // An earlier firmware update option may have left its file here.
            result.packageFile.clear();
        }
    }
    return result;
}

CommandLine parseCommandLine(int argc, const char* const* argv) {
    // A zero or negative argc gives an empty list instead of an invalid range.
    return parseCommandLine(std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0)));
}

const char* commandOption(CommandLine::Command command) {
    switch (command) {
    case CommandLine::Command::FirmwareUpdate:
        return kFirmwareUpdateOption;
    case CommandLine::Command::FirmwareDownloadUpdate:
        return kFirmwareDownloadUpdateOption;
    case CommandLine::Command::None:
        break;
    }
    // Reached for None and for values outside the enumeration.
    return "";
}

std::unique_ptr<ICmd> makeCommand(Core* core, const CommandLine& commandLine) {
    // Points into commandLine, which need only outlast the constructor call: the command keeps its
    // own copy.
    const char* name = commandLine.productName.c_str();
    switch (commandLine.command) {
    case CommandLine::Command::FirmwareUpdate:
        return std::make_unique<CmdFirmwareUpdate>(core, name, commandLine.packageFile.c_str());
    case CommandLine::Command::FirmwareDownloadUpdate:
        return std::make_unique<CmdFirmwareDownloadUpdate>(core, name);
    case CommandLine::Command::None:
        break;
    }
    return nullptr;
}

} // namespace zr::portal
