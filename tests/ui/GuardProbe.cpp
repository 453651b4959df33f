// Starts like the application: the single-instance check first. A later start prints "second"
// and exits 0; the first prints "first" ("first unguarded" without a block) and then one line
// "foreground" for each bring-to-front request, until SIGTERM or SIGINT ends it normally.

#include "SingleInstance.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> stopRequested{false};

void requestStop(int) {
    stopRequested = true;
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    using zr::portal::ipc;
    if (ipc::forwardToRunningInstance()) {
        say("second");
        return 0;
    }
    say(ipc::data() != nullptr ? "first" : "first unguarded");
    QObject::connect(&ipc::instance(), &ipc::signalSetWindowForeground, [] { say("foreground"); });

    std::signal(SIGTERM, requestStop);
    std::signal(SIGINT, requestStop);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, &app, [] {
        if (stopRequested) {
            QCoreApplication::quit();
        }
    });
    stopPoll.start(20);
    return QCoreApplication::exec();
}
