#pragma once

#include <QObject>
#include <QSharedMemory>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>

namespace zr::portal {

// The block every instance of the application on this machine shares.
struct InstanceBlock {
    std::int32_t count;   // running instances that hold the block
    std::uint8_t request; // bit 0: a later start asks the running instance to come to the front
    std::uint8_t unused[3];
};
static_assert(sizeof(InstanceBlock) == 8, "the block's layout is shared with other instances");

// Single-instance guard. Which instance is the first is decided by an exclusive lock on a file
// beside the block, which the first instance holds for its whole life and the kernel releases
// when it dies, so a block left by a killed instance never locks later starts out; the block
// carries the count and the bring-to-front request. GUI thread.
class ipc final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ipc)

public:
    // The process's guard under the application's key; made, and counted, on first use.
    static ipc& instance();
    // The block of instance(), between lock and unlock; data is null when no block could be had
    // (then nothing may be written, and the application goes on as the first instance).
    static void lock();
    static void* data();
    static void unlock();
    // The start-up check: when another instance runs, sets its bring-to-front request and
    // answers true.
    static bool forwardToRunningInstance();

    explicit ipc(const QString& key);
    ~ipc() override;

    // One tick of the poll timer: a pending request is announced and cleared.
    void checkForegroundRequest();

signals:
    void signalSetWindowForeground();

private:
    bool join(const QString& lockPath);
    InstanceBlock* block();

    std::unique_ptr<QSharedMemory> memory_; // null when no block could be had
    QString turnFile_;
    QTimer timer_;
    int lockFile_ = -1; // held by the first instance only
};

} // namespace zr::portal
