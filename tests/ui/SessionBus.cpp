/*
 * Gives tests a D-Bus session bus of their own and a fake file manager on it. SessionBus writes a
 * configuration into its temporary folder, starts the daemon with it and waits for the socket;
 * running tells whether that worked. FakeFileManager then connects to that address and exports a
 * Service, whose slot runs on a separate thread and records calls under a mutex for the test to
 * read.
 */
#include "SessionBus.h"

#include "fixtures/Watchdog.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QFileInfo>

namespace fixtures {
namespace {

// (No raw string here: moc's parser loses its way in one that holds quotes.)
const char kConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=@SOCKET@</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// Also serves as Qt's name for the connection. Qt hands back the existing connection for a name in
// use, so two FakeFileManagers at once would share one.
const QString kServiceName = QStringLiteral("org.freedesktop.FileManager1");
const QString kServicePath = QStringLiteral("/org/freedesktop/FileManager1");

} // namespace

SessionBus::SessionBus() {
    const std::string socket = folder_.file("bus");
    std::string config = kConfig;
    config.replace(config.find("@SOCKET@"), 8, socket);
    writeFile(folder_.file("session.conf"), config);
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--config-file=" + folder_.file("session.conf")});
    address_ = QStringLiteral("unix:path=") + QString::fromStdString(socket);
    running_ = daemon_->started() &&
               waitUntil([&] { return QFileInfo::exists(QString::fromStdString(socket)); });
}

SessionBus::~SessionBus() {
    // Qt keeps a named connection until told to drop it. This body runs before the members are
    // destroyed, so the connections close while the daemon is still there.
    for (const QString& name : connections_) {
        QDBusConnection::disconnectFromBus(name);
    }
}

QDBusConnection SessionBus::connect(const QString& name) {
    connections_ << name;
    return QDBusConnection::connectToBus(address_, name);
}

class FakeFileManager::Service : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit Service(Mode mode) : mode_(mode) {}

    std::vector<QStringList> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

public slots:
    // The second parameter is unused but must stay: Qt derives the D-Bus signature from the slot's
    // parameter types.
    void ShowItems(const QStringList& uris, const QString&) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(uris);
        }
        // Qt replies by itself when a slot returns, unless the reply is marked as delayed. The
        // call is already recorded by now, so calls shows it in either mode.
        if (mode_ == Mode::Silent) {
            setDelayedReply(true); // and never answer
        }
    }

private:
    const Mode mode_;
    mutable std::mutex mutex_;
    std::vector<QStringList> calls_;
};

FakeFileManager::FakeFileManager(const QString& busAddress, Mode mode)
    : service_(new Service(mode)) {
    // Never deleted, only kept reachable: Qt's D-Bus thread still reads the object while the
    // connection goes, after any point this process could order a deletion behind.
    static auto* const kept = new std::vector<Service*>;
    kept->push_back(service_);
    service_->moveToThread(&thread_);
    thread_.start();
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, kServiceName);
    // The object is exported before the name is claimed, so a client that sees the name finds the
    // object behind it.
    registered_ = bus.isConnected() &&
                  bus.registerObject(kServicePath, service_, QDBusConnection::ExportAllSlots) &&
                  bus.registerService(kServiceName);
}

FakeFileManager::~FakeFileManager() {
    // Disconnecting first stops new calls; the thread must then have ended before thread_ is
    // destroyed, as Qt aborts on destroying a running QThread.
    QDBusConnection::disconnectFromBus(kServiceName);
    thread_.quit();
    thread_.wait();
}

std::vector<QStringList> FakeFileManager::calls() const {
    return service_->calls();
}

} // namespace fixtures

#include "SessionBus.moc"
