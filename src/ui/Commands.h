#pragma once

#include "core/Core.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <string>

namespace zr::portal {

// Base of the command-line commands: an engine listener for one product, from construction to
// destruction, that asks for the command's work at the product's first settled evaluated state
// and ends the application at the next one, or at once when the work cannot start or has failed
// for good. The exit status is 0 only for work that ran to its end: a cancelled download or
// update, one the product came back from not updated, or one the application ended before, ends
// it with 1, and a line at level 3 says why.
//
// Notifications come on any engine thread with the listeners lock held; there a command only
// posts its work to the GUI thread, through a context object it owns, so that no request and no
// MD5 check runs under that lock and the event loop is told to end from its own thread.
class ICmd : public Core::Listener {
public:
    ~ICmd() override;
    ICmd(const ICmd&) = delete;
    ICmd& operator=(const ICmd&) = delete;

    void productStatusChanged(Core* core, const char* name) override;

    // GUI thread, once the event loop has ended, however it ended: the command's exit status.
    // When the application ended before the command did, it says so.
    int exitStatus() const;

protected:
    // option names the command in its error lines.
    ICmd(Core* core, const char* option, const char* name);
    // Derived constructors call it last and derived destructors unregister first, so that a
    // notification only ever reaches a whole command: one under way is waited for, and work
    // posted but not yet run is dropped.
    void listen();
    void unregister();

    // Both queue locks, in the engine's order. A sync pass decides under them whether to give a
    // product a new record, so a command holds them from its first change to its request.
    struct QueueLocks {
        std::unique_lock<std::recursive_mutex> download;
        std::unique_lock<std::recursive_mutex> update;
    };
    QueueLocks lockQueues() const;
    bool isQueued() const;
    // Queued, or still worked on by either queue's worker.
    bool isAtWork() const;
    // GUI thread: runs the command's step once more after a short while.
    void lookAgainLater();
    // Ends the event loop with the exit status 1; the caller has logged why.
    void fail();
    // Call before the request: from then on, a failure of the work announced for product ends
    // the command at once, and a failed firmware attempt ends it once no other attempt follows.
    void watchWork(const ProductPtr& product);
    void markStarted() { started_ = true; }

    Core* const core;
    const std::string name;

private:
    // GUI thread: what a notification for the product leads to.
    void act();
    // The product when it is settled: evaluated and in neither queue. One that shows an
    // evaluated state while still queued is looked at again shortly: a pass can evaluate it just
    // after it was queued, and an installation ends with its evaluated state before its queue
    // lets it go.
    ProductPtr settledProduct(int& state);
    // The failed work's line: its product, the state it failed in and what the error means.
    void logFailure(const ProductPtr& product, int state, int error) const;
    void logNotSeenBack(const ProductPtr& product) const;
    // Logs why and answers true when the command cannot go on in this evaluated state.
    virtual bool refuses(int state) = 0;
    // The first settled state: the command's first change and its request. It calls watchWork
    // and then markStarted around the request, or fail.
    virtual void start(const ProductPtr& product) = 0;
    // The work was installed and the product is settled again: whether that is success. Logs why
    // when it is not.
    virtual bool tookEffect(const ProductPtr& product, int state) = 0;
    void end(int status);

    class Context;

    const char* const option_;
    std::unique_ptr<Context> context_;
    // GUI thread only.
    bool started_ = false;
    bool finished_ = false;
    int status_ = 0;
    bool lookAgainPending_ = false;
    // The device's reboot wait is timed here too, and has passed.
    bool rebootWaitArmed_ = false;
    bool rebootWaitPassed_ = false;
    // Read in the notification, with the state the engine announced: by the time the GUI thread
    // looks, a sync pass may have evaluated the product again.
    std::mutex workMutex_;
    ProductPtr work_;
    bool workFailed_ = false;
    // The last failure's state and error code, as the notification told them.
    int failedState_ = Product::None;
    int failedError_ = Product::NoError;
    // A firmware attempt failed and no other has begun since: the last one unless the update
    // queue still holds the product.
    bool attemptFailed_ = false;
    // A firmware attempt of the command's own work has begun.
    bool attemptBegun_ = false;
    // The work got as far as installing: the device took its reboot command after the command's
    // own upload, or the installer ran. Work settled without it was cancelled, or skipped.
    bool installed_ = false;
    // Its turn came while the device was rebooting from another update.
    bool skippedForReboot_ = false;
};

// Lives on the GUI thread; its signal, emitted on an engine thread, reaches the command there
// through a queued connection that goes with it.
class ICmd::Context final : public QObject {
    Q_OBJECT

public:
    Context() = default;
    Q_DISABLE_COPY_MOVE(Context)

signals:
    void signalProductStatusChanged();
};

// "--firmware_update NAME FILE": installs FILE from the product's download folder.
class CmdFirmwareUpdate final : public ICmd {
public:
    CmdFirmwareUpdate(Core* core, const char* name, const char* packageFile);
    ~CmdFirmwareUpdate() override;

private:
    bool refuses(int state) override;
    void start(const ProductPtr& product) override;
    // The file's version is not known: the device's return from its reboot is the end.
    bool tookEffect(const ProductPtr&, int) override { return true; }

    const std::string packageFile_;
};

// "--firmware_download_update NAME": downloads the released package afresh and installs it,
// whatever version is installed.
class CmdFirmwareDownloadUpdate final : public ICmd {
public:
    CmdFirmwareDownloadUpdate(Core* core, const char* name);
    ~CmdFirmwareDownloadUpdate() override;

private:
    bool refuses(int state) override;
    void start(const ProductPtr& product) override;
    // The released version is known: the product must be up to date once it is back.
    bool tookEffect(const ProductPtr& product, int state) override;
};

} // namespace zr::portal
