/*
 * Thin wrappers over POSIX calls: a write that completes or fails as a whole call, and a snapshot
 * of a file's identity with its times in nanoseconds. Both fileIdentity overloads fill it through
 * identityOf and return nothing when the status call fails.
 */
#include "support/FileIo.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace zr {

namespace {

int64_t nanoseconds(const timespec& time) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileIdentity identityOf(const struct stat& status) {
    FileIdentity identity;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    identity.size = static_cast<int64_t>(status.st_size);
    identity.modifiedNs = nanoseconds(status.st_mtim);
    identity.changedNs = nanoseconds(status.st_ctim);
    return identity;
}

} // namespace

bool writeAll(int fd, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // write() may take fewer bytes than asked, so the loop continues after those taken. On
        // failure, earlier bytes stay written.
        const ssize_t written = ::write(fd, next, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

int64_t fileClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

std::optional<FileIdentity> fileIdentity(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat status;
    // stat follows symbolic links, so the target is identified.
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return identityOf(status);
}

} // namespace zr
