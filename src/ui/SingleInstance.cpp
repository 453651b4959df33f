#include "SingleInstance.h"

#include "support/Log.h"
#include "support/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace zr::portal {
namespace {

constexpr std::chrono::milliseconds kRequestPollInterval{1000};
// How long a start or an exit waits for another one to finish its turn; each takes
// milliseconds, so only a stopped process can hold it this long.
constexpr std::chrono::milliseconds kTurnLimit{5000};
constexpr std::chrono::milliseconds kTurnRetry{5};

// The folder is shared with every user: a link planted under our name is never followed.
int openLockFile(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0600);
}

// Qt's temporary folder, or /tmp when that is empty: Qt gives an empty path when TMPDIR names a
// missing folder, and the guard's files would then land at the filesystem root.
QString temporaryFolder() {
    const QString qt = QDir::tempPath();
    return !qt.isEmpty() && QFileInfo(qt).isDir() ? qt : QStringLiteral("/tmp");
}

// An exclusive lock on a file for one scope, waited for up to kTurnLimit.
class Turn {
public:
    explicit Turn(const QString& path) : fd_(openLockFile(path)) {
        const auto deadline = std::chrono::steady_clock::now() + kTurnLimit;
        while (fd_ >= 0 && !held_) {
            held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
            if (!held_ && (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline)) {
                break;
            }
            if (!held_) {
                std::this_thread::sleep_for(kTurnRetry);
            }
        }
    }
    ~Turn() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

} // namespace

ipc& ipc::instance() {
    static ipc guard(QString::fromStdString(zr::paths::instanceKey()));
    return guard;
}

void ipc::lock() {
    ipc& guard = instance();
    if (guard.block() != nullptr) {
        guard.memory_->lock();
    }
}

void* ipc::data() {
    return instance().block();
}

void ipc::unlock() {
    ipc& guard = instance();
    if (guard.block() != nullptr) {
        guard.memory_->unlock();
    }
}

bool ipc::forwardToRunningInstance() {
    lock();
    auto* shared = static_cast<InstanceBlock*>(data());
    const bool another = shared != nullptr && shared->count >= 2;
    if (another) {
        shared->request = 1;
    }
    unlock();
    return another;
}

ipc::ipc(const QString& key) : memory_(std::make_unique<QSharedMemory>(key)) {
    const QString files =
        temporaryFolder() + QLatin1Char('/') + QFileInfo(memory_->nativeKey()).fileName();
    turnFile_ = files + QStringLiteral(".turn");
    {
        // Starts and exits take turns: the block's own lock is not enough, because creating
        // the block resets that lock, and whoever created it removes the lock when it ends.
        const Turn turn(turnFile_);
        if (turn.held() && join(files + QStringLiteral(".lock"))) {
            connect(&timer_, &QTimer::timeout, this, &ipc::checkForegroundRequest);
            timer_.start(kRequestPollInterval);
            return;
        }
    }
    ZR_LOG(zr::log::Warning, "Single-instance guard unavailable (%s); running unguarded\n",
           qPrintable(memory_->errorString()));
    memory_.reset();
}

// Attaches to or creates the block and counts this instance in.
bool ipc::join(const QString& lockPath) {
    if (!memory_->attach() && !memory_->create(sizeof(InstanceBlock)) && !memory_->attach()) {
        return false;
    }
    lockFile_ = openLockFile(lockPath);
    if (lockFile_ < 0 || !memory_->lock()) {
        return false;
    }
    const bool first = ::flock(lockFile_, LOCK_EX | LOCK_NB) == 0;
    if (!first && errno != EWOULDBLOCK) {
        memory_->unlock();
        return false;
    }
    InstanceBlock* shared = block();
    if (first) {
        // Whatever a killed instance left behind, this one is the only one running.
        shared->count = 1;
        shared->request = 0;
    } else {
        // The first instance's reset may have dropped instances that were leaving; it still
        // runs, so this start must count at least two.
        shared->count = std::max(shared->count, 1) + 1;
        ::close(lockFile_);
        lockFile_ = -1;
    }
    memory_->unlock();
    return true;
}

ipc::~ipc() {
    if (memory_ != nullptr) {
        const Turn turn(turnFile_);
        if (memory_->lock()) {
            block()->count -= 1;
            // Given back under the block's lock, so a start sees either this instance or a
            // free lock, never a free lock with this instance still counted.
            if (lockFile_ >= 0) {
                ::close(lockFile_);
                lockFile_ = -1;
            }
            memory_->unlock();
        }
        memory_.reset(); // detaches, and removes what this process created, within the turn
    }
    if (lockFile_ >= 0) {
        ::close(lockFile_);
    }
}

void ipc::checkForegroundRequest() {
    if (block() == nullptr || !memory_->lock()) {
        return;
    }
    if (block()->request & 1) {
        emit signalSetWindowForeground();
        block()->request = 0;
    }
    memory_->unlock();
}

InstanceBlock* ipc::block() {
    return memory_ != nullptr ? static_cast<InstanceBlock*>(memory_->data()) : nullptr;
}

} // namespace zr::portal
