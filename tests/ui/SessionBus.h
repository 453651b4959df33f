#pragma once

#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"

#include <QDBusConnection>
#include <QStringList>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

namespace fixtures {

// A private session bus: its own dbus-daemon with its own configuration and socket in a
// temporary folder, stopped with the object.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool running() const { return running_; }
    const QString& address() const { return address_; }
    // A connection of this process to the bus, under a name of its own.
    QDBusConnection connect(const QString& name);

private:
    TempFolder folder_;
    QString address_;
    std::unique_ptr<ChildProcess> daemon_;
    QStringList connections_;
    bool running_ = false;
};

// A stand-in desktop file manager that owns org.freedesktop.FileManager1 on a bus, on a thread
// and connection of its own (a blocking call from the GUI thread cannot be served there). It
// records every ShowItems call; a silent one never answers.
class FakeFileManager {
public:
    enum class Mode { Answer, Silent };

    FakeFileManager(const QString& busAddress, Mode mode);
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool registered() const { return registered_; }
    // The URIs of each ShowItems call so far.
    std::vector<QStringList> calls() const;

    class Service;

private:
    QThread thread_;
    Service* service_ = nullptr;
    bool registered_ = false;
};

} // namespace fixtures
