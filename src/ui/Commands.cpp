#include "Commands.h"

#include "CommandLine.h"

#include "support/Log.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>

namespace zr::portal {

namespace {

// How soon a product that settled while still queued is looked at again: its queue lets it go
// right after its last state change.
constexpr std::chrono::milliseconds kLookAgain{100};

bool isEvaluated(int state) {
    return state >= Product::UpToDate && state <= Product::NoCloudInformation;
}

// A download and an installation are tried once; a firmware update tries again after a failed
// attempt, so its failure is final only once its queue lets it go.
bool isFinalFailure(int state) {
    return state == Product::DownloadError || state == Product::SoftwareUpdaterError;
}

// "10 minutes", "1 second": a wait as a person would say it.
std::string spanText(std::chrono::milliseconds span) {
    const auto count = [](long long n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
    };
    if (span.count() % 60000 == 0) {
        return count(span.count() / 60000, "minute");
    }
    if (span.count() % 1000 == 0) {
        return count(span.count() / 1000, "second");
    }
    return count(span.count(), "millisecond");
}

} // namespace

ICmd::ICmd(Core* core, const char* option, const char* name)
    : core(core), name(name), option_(option), context_(std::make_unique<Context>()) {
    QObject::connect(
        context_.get(), &Context::signalProductStatusChanged, context_.get(), [this] { act(); },
        Qt::QueuedConnection);
}

ICmd::~ICmd() {
    unregister();
}

void ICmd::listen() {
    core->addListener(this);
}

void ICmd::unregister() {
    core->removeListener(this);
    context_.reset();
}

void ICmd::productStatusChanged(Core*, const char* productName) {
    if (productName && name == productName) {
        {
            std::lock_guard<std::mutex> lock(workMutex_);
            const int state = work_ ? work_->status() : Product::None;
            if (isFinalFailure(state) || state == Product::FirmwareUpdateError) {
                // The engine stores the error code before it announces the state.
                failedState_ = state;
                failedError_ = work_->error();
            }
            if (isFinalFailure(state)) {
                workFailed_ = true;
            } else if (state == Product::FirmwareUpdateError) {
                attemptFailed_ = true;
            } else if (state == Product::FirmwareUpdateRetrying) {
                // Only the next attempt clears it: once the queue has let the product go, a pass
                // may check its package (12) and evaluate it before the command looks.
                attemptFailed_ = false;
            } else if (state == Product::FirmwareUpdateRequest) {
                attemptBegun_ = true;
            } else if (state == Product::DeviceRebooting) {
                // A device that rebooted from other work before this one's turn skips it.
                (attemptBegun_ ? installed_ : skippedForReboot_) = true;
            } else if (state == Product::SoftwareUpdating) {
                installed_ = true;
            }
        }
        emit context_->signalProductStatusChanged();
    }
}

void ICmd::watchWork(const ProductPtr& product) {
    std::lock_guard<std::mutex> lock(workMutex_);
    work_ = product;
}

void ICmd::act() {
    if (finished_) {
        return;
    }
    bool installed = false;
    bool skipped = false;
    ProductPtr work;
    if (started_) {
        // Asked before the flags are read: work that has let its product go has told all its
        // states by then.
        const bool atWork = isAtWork();
        std::unique_lock<std::mutex> lock(workMutex_);
        const bool failed = workFailed_ || (attemptFailed_ && !atWork);
        const bool attemptMayFollow = attemptFailed_ && atWork;
        installed = installed_;
        skipped = skippedForReboot_;
        work = work_;
        const int failedState = failedState_;
        const int failedError = failedError_;
        lock.unlock();
        if (failed) {
            logFailure(work, failedState, failedError);
            // Nothing may evaluate the product again (a software product has no pass of its own).
            fail();
            return;
        }
        if (attemptMayFollow) {
            lookAgainLater(); // nothing tells when the queue lets it go
            return;
        }
    }
    if (installed && !rebootWaitArmed_ && core->isDeviceRebooting(work)) {
        // The end of the wait is told to the device's products only, and discovery or a Refresh
        // may have taken them away by then.
        rebootWaitArmed_ = true;
        QTimer::singleShot(Core::rebootWait(), context_.get(), [this] {
            rebootWaitPassed_ = true;
            act();
        });
    }
    int state = Product::None;
    ProductPtr product = settledProduct(state);
    if (!product) {
        if (installed && !core->findProduct(name.c_str())) {
            if (core->lastReboot(work) == Core::Reboot::NotSeenBack) {
                logNotSeenBack(work);
                fail();
            } else if (rebootWaitPassed_ && core->isDeviceRebooting(work)) {
                lookAgainLater(); // the engine has yet to end it
            }
        }
        return;
    }
    if (refuses(state)) {
        fail();
    } else if (started_ && !installed && skipped) {
        ZR_LOG(zr::log::Error,
               "%s failed: %s(%s) was skipped: its device was rebooting from another update\n",
               option_, product->type(), product->name());
        fail();
    } else if (started_ && !installed) {
        ZR_LOG(zr::log::Error, "%s failed: cancelled\n", option_);
        fail();
    } else if (started_ && core->lastReboot(product) == Core::Reboot::NotSeenBack) {
        // What it shows is what was known before its reboot.
        logNotSeenBack(product);
        fail();
    } else if (started_) {
        end(tookEffect(product, state) ? 0 : 1);
    } else if (!core->isQueueUpdatable(product)) {
        // Its update would never run: the update queue leaves such a product pending.
        ZR_LOG(zr::log::Error, "%s failed: %s(%s) cannot be updated\n", option_, product->type(),
               product->name());
        fail();
    } else {
        start(product);
    }
}

ProductPtr ICmd::settledProduct(int& state) {
    ProductPtr product = core->findProduct(name.c_str());
    if (!product) {
        return nullptr;
    }
    state = product->status();
    if (!isEvaluated(state)) {
        return nullptr;
    }
    if (isQueued()) {
        lookAgainLater();
        return nullptr;
    }
    return product;
}

void ICmd::logFailure(const ProductPtr& product, int state, int error) const {
    // An installer's result is no transfer code: the transfer library's text for it would mislead.
    const std::string why = state == Product::SoftwareUpdaterError
                                ? "the installer returned " + std::to_string(error)
                                : Core::errorText(error);
    ZR_LOG(zr::log::Error, "%s failed: %s(%s) %s: %s\n", option_, product->type(), product->name(),
           Product::stateText(state, error).c_str(), why.c_str());
}

void ICmd::logNotSeenBack(const ProductPtr& product) const {
    ZR_LOG(zr::log::Error, "%s failed: %s(%s) was not seen again within %s of its reboot\n",
           option_, product->type(), product->name(), spanText(Core::rebootWait()).c_str());
}

ICmd::QueueLocks ICmd::lockQueues() const {
    QueueLocks locks;
    locks.download = core->downloadQueue().lock();
    locks.update = core->updateQueue().lock();
    return locks;
}

bool ICmd::isQueued() const {
    return core->downloadQueue().find(name.c_str()) || core->updateQueue().find(name.c_str());
}

bool ICmd::isAtWork() const {
    if (isQueued()) {
        return true;
    }
    // A cancel takes the product out of its queue while the work on it goes on.
    for (const Core::DequeProcess* queue : {&core->downloadQueue(), &core->updateQueue()}) {
        const ProductPtr current = queue->current();
        if (current && name == current->name()) {
            return true;
        }
    }
    return false;
}

void ICmd::lookAgainLater() {
    if (lookAgainPending_) {
        return;
    }
    lookAgainPending_ = true;
    QTimer::singleShot(kLookAgain, context_.get(), [this] {
        lookAgainPending_ = false;
        act();
    });
}

void ICmd::fail() {
    end(1);
}

void ICmd::end(int status) {
    finished_ = true;
    status_ = status;
    QCoreApplication::exit(status);
}

int ICmd::exitStatus() const {
    if (finished_) {
        return status_;
    }
    // The window was closed, or the session ended, before the work did.
    ZR_LOG(zr::log::Error, "%s failed: the application ended before its work did\n", option_);
    return 1;
}

CmdFirmwareUpdate::CmdFirmwareUpdate(Core* core, const char* name, const char* packageFile)
    : ICmd(core, kFirmwareUpdateOption, name), packageFile_(packageFile) {
    listen();
}

CmdFirmwareUpdate::~CmdFirmwareUpdate() {
    unregister();
}

bool CmdFirmwareUpdate::refuses(int) {
    return false; // the file needs no publish entry
}

void CmdFirmwareUpdate::start(const ProductPtr& product) {
    if (product->isSoftware()) {
        // Its installer runs only what a published MD5 or a TLS link vouches for, and a file of
        // the user's has neither.
        ZR_LOG(zr::log::Error,
               "--firmware_update failed: %s(%s) is software, which is installed only from a "
               "verified download\n",
               product->type(), product->name());
        fail();
        return;
    }
    // Any other name would not stay inside the download folder.
    if (!isBareFileName(packageFile_)) {
        ZR_LOG(zr::log::Error, "--firmware_update failed: %s does not exist\n",
               packageFile_.c_str());
        fail();
        return;
    }
    const QueueLocks locks = lockQueues();
    if (isQueued()) {
        lookAgainLater(); // a finished download handed it over meanwhile
        return;
    }
    // No MD5, and a version above every installed one: the file counts as verified and as an
    // update whatever runs now.
    auto record = std::make_shared<Product::Cloud>();
    record->packageFile = packageFile_;
    record->version = Version(999, 999, 999, 999);
    product->setCloud(std::move(record));
    if (!core->isDownloaded(product)) {
        ZR_LOG(zr::log::Error, "--firmware_update failed: %s does not exist\n",
               core->localPath(product, true).c_str());
        fail();
        return;
    }
    watchWork(product);
    core->requestUpdate(product);
    markStarted();
}

CmdFirmwareDownloadUpdate::CmdFirmwareDownloadUpdate(Core* core, const char* name)
    : ICmd(core, kFirmwareDownloadUpdateOption, name) {
    listen();
}

CmdFirmwareDownloadUpdate::~CmdFirmwareDownloadUpdate() {
    unregister();
}

bool CmdFirmwareDownloadUpdate::refuses(int state) {
    if (state != Product::NoCloudInformation) {
        return false;
    }
    ZR_LOG(zr::log::Error, "--firmware_download_update failed: No cloud information\n");
    return true;
}

bool CmdFirmwareDownloadUpdate::tookEffect(const ProductPtr& product, int state) {
    if (state == Product::UpToDate) {
        return true;
    }
    const Product::CloudPtr record = product->cloud();
    ZR_LOG(zr::log::Error,
           "--firmware_download_update failed: %s(%s) came back with version %s, not the released "
           "%s\n",
           product->type(), product->name(), product->version().toString().c_str(),
           record ? record->version.toString().c_str() : "");
    return false;
}

void CmdFirmwareDownloadUpdate::start(const ProductPtr& product) {
    // Under the locks: after the version change below, a pass would bring an intermediate
    // package in place of the released one.
    const QueueLocks locks = lockQueues();
    if (isQueued()) {
        lookAgainLater();
        return;
    }
    // Installed "0.0.0.0" makes the released version an update, and without the old file the
    // package is fetched again, even when the one there is verified.
    product->setVersion(Version(0, 0, 0, 0));
    const std::string path = core->localPath(product, true);
    if (!path.empty()) {
        std::remove(path.c_str());
    }
    product->setAutoUpdate(true);
    watchWork(product);
    core->requestDownload(product->name());
    markStarted();
}

} // namespace zr::portal
