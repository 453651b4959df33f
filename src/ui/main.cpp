// The application's start: one instance per machine, then the engine and discovery behind the
// main window, the event loop, and the shut-down in the reverse order.

#include "CommandLine.h"
#include "Commands.h"
#include "LogFile.h"
#include "Manager.h"
#include "SingleInstance.h"
#include "Theme.h"
#include "Window.h"

#include "support/Log.h"
#include "support/Paths.h"

#include <QApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    using namespace zr::portal;
    if (zr::paths::systemLogToStandardOutput()) {
        setSystemLogWriter(&writeStandardOutput);
    }
    // Takes its own options off the command line first.
    QApplication app(argc, argv);
    const CommandLine options = parseCommandLine(argc, argv);
    if (ipc::forwardToRunningInstance()) {
        ZR_LOG(zr::log::Warning, "REDazera instance is already running...\n");
        if (options.command == CommandLine::Command::None) {
            return 0;
        }
        // The running window comes to the front, but nobody carries the command out.
        fprintf(stderr, "%s was not carried out: the running instance does not take commands\n",
                commandOption(options.command));
        return 1;
    }

    Manager manager;
    std::unique_ptr<ICmd> command = makeCommand(manager.core(), options);
    QObject::connect(&app, &QApplication::aboutToQuit, QZRTheme::instance(true),
                     &QZRTheme::slotApplicationAboutToQuit);
    setScaleFactor(1.0f);
    QApplication::setFont(applicationFont());
    if (!options.uid.empty()) {
        manager.setUid(options.uid);
    }
    removeAgedLogFile(manager.core()->logFilePath());
    ZR_LOG(zr::log::Info, "----------------------------------------------------------\n");

    Window::showWindow(nullptr, manager.core(), &manager);
    manager.start();
    const int loopStatus = QApplication::exec();
    // With a command, its own: closing the window ends the loop with 0 whatever the work did.
    const int result = command ? command->exitStatus() : loopStatus;
    // Unregistered while the engine still runs; the window is never deleted.
    command.reset();
    return result;
}
