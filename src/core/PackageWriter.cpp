#include "PackageWriter.h"

#include "support/BackgroundMd5.h"
#include "support/FileIo.h"
#include "support/Log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zr::portal {

namespace {

constexpr const char kPartialMark[] = ".part-";
constexpr size_t kPartialMarkLength = sizeof kPartialMark - 1;
constexpr size_t kUniqueLength = 6; // mkstemp's XXXXXX
// Each attempt loses only to the folder's ageing taking the new file for an abandoned one.
constexpr int kCreateAttempts = 8;
// Large enough for the disk to write each window in one go, small enough that the final fsync
// has little to do: it finds two windows at most still to write.
constexpr off_t kWriteBehindBytes = 8 << 20;

bool stillNamed(int fd, const std::string& path) {
    const std::optional<FileIdentity> open = fileIdentity(fd);
    const std::optional<FileIdentity> named = fileIdentity(path);
    return open && named && open->device == named->device && open->inode == named->inode;
}

} // namespace

PackageWriter::PackageWriter(const std::string& path, bool hash) : path_(path) {
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // A folder there: the complete file could never take its name. A device (/dev/null)
        // holds nothing that could be taken for a package, and must not be replaced: it is
        // written, but not hashed, since what it gives back is not what it was given. A FIFO
        // nobody reads fails at once instead of holding the download up.
        if (!S_ISDIR(existing.st_mode)) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd_ >= 0) {
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
        return;
    }
    const std::string pattern = path + kPartialMark + std::string(kUniqueLength, 'X');
    for (int attempt = 0; attempt < kCreateAttempts && fd_ < 0; ++attempt) {
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // The lock tells the folder's ageing that this file is alive. It may have taken the file
        // between its creation and the lock: then the lock is held or the name is gone. A file
        // system that refuses locks (some network homes) leaves the ageing the file's age to go
        // by, and the file is written unlocked.
        const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        const bool named = stillNamed(fd, name.data());
        if (held || !named) {
            if (named) {
                unlink(name.data()); // the ageing's to remove; nothing of ours may stay behind
            }
            ::close(fd);
            continue;
        }
        // mkstemp makes the file private; packages are meant to be read by others.
        fchmod(fd, 0644);
        fd_ = fd;
        partial_ = name.data();
        // Asks nothing of the disk: it only tells whether the kernel and the file take the call.
        // Decided here, so that a later failure can only be a write-back's.
        writingBehind_ = sync_file_range(fd, 0, 0, 0) == 0;
    }
    if (fd_ >= 0 && hash) {
        md5_ = std::make_unique<BackgroundMd5>();
    }
}

PackageWriter::~PackageWriter() {
    if (fd_ < 0) {
        return;
    }
    // Removed while still locked, so the ageing never sees it unheld.
    if (!partial_.empty() && unlink(partial_.c_str()) != 0 && errno != ENOENT) {
        ZR_LOG(zr::log::Warning, "Failed to remove unfinished downloaded file %s: %s\n",
               partial_.c_str(), strerror(errno));
    }
    closeFile();
}

size_t PackageWriter::write(char* data, size_t size, size_t count, void* target) {
    auto* self = static_cast<PackageWriter*>(target);
    const size_t bytes = size * count;
    const bool written = writeAll(self->fd_, data, bytes);
    self->written_ += static_cast<off_t>(bytes);
    if (!written || !self->writeBehind()) {
        self->failed_ = true;
        return 0;
    }
    if (self->md5_) {
        self->md5_->update(data, bytes);
    }
    return bytes;
}

bool PackageWriter::writeBehind() {
    while (writingBehind_ && written_ - windowStart_ >= kWriteBehindBytes) {
        // The window just filled goes to the disk while the next one fills; the one before it is
        // waited for, so the disk is never more than two windows behind the transfer.
        const bool handedOver =
            sync_file_range(fd_, windowStart_, kWriteBehindBytes, SYNC_FILE_RANGE_WRITE) == 0 &&
            (windowStart_ == 0 ||
             sync_file_range(fd_, windowStart_ - kWriteBehindBytes, kWriteBehindBytes,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                 SYNC_FILE_RANGE_WAIT_AFTER) == 0);
        if (!handedOver) {
            // A failed write-back, whatever its code (network and user-space file systems pass
            // their own): the wait has taken the error, and fsync will not report it again.
            return false;
        }
        windowStart_ += kWriteBehindBytes;
    }
    return true;
}

bool PackageWriter::commit(PackageDigest* digest) {
    if (fd_ < 0 || failed_) {
        return false;
    }
    const bool direct = partial_.empty();
    // After a power loss the name must not stand for data that never reached the disk; some file
    // systems report a failed write only here.
    if (!direct && fsync(fd_) != 0) {
        return false;
    }
    // The rename changes the file's change time and nothing else, so the digest's identity is the
    // one after it, unless something else changed meanwhile: another's write under the new name.
    const std::optional<FileIdentity> written = digest ? fileIdentity(fd_) : std::nullopt;
    // Renamed while locked: the ageing must not take it for abandoned before it has its name.
    if (!direct && rename(partial_.c_str(), path_.c_str()) != 0) {
        return false;
    }
    std::optional<FileIdentity> identity = written ? fileIdentity(fd_) : std::nullopt;
    if (identity) {
        FileIdentity renamed = *written;
        renamed.changedNs = identity->changedNs;
        if (renamed != *identity) {
            identity.reset();
        }
    }
    partial_.clear();
    if (!closeFile()) {
        if (!direct) {
            unlink(path_.c_str());
        }
        return false;
    }
    if (digest && md5_ && identity) {
        digest->identity = *identity;
        digest->md5 = md5_->finish();
    }
    md5_.reset();
    return true;
}

bool PackageWriter::closeFile() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

bool PackageWriter::isPartialName(const std::string& fileName) {
    const size_t suffix = kPartialMarkLength + kUniqueLength;
    return fileName.size() > suffix &&
           fileName.compare(fileName.size() - suffix, kPartialMarkLength, kPartialMark) == 0;
}

bool PackageWriter::removeIfAbandoned(const std::string& path, std::chrono::seconds unwrittenFor) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    // A writer holds its file locked from its creation to its rename or removal; the lock of a
    // process that died went with it. Where the file system refuses locks, only a file left
    // unwritten for longer than a live download ever leaves its file tells of a dead writer.
    bool abandoned = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!abandoned && errno != EWOULDBLOCK) {
        struct stat status;
        abandoned =
            fstat(fd, &status) == 0 && time(nullptr) - status.st_mtime > unwrittenFor.count();
    }
    abandoned = abandoned && unlink(path.c_str()) == 0;
    ::close(fd);
    return abandoned;
}

} // namespace zr::portal
