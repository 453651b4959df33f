#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zr {

// Writes all size bytes to fd, going on after interruptions and short writes; false (errno set)
// on the first failure.
bool writeAll(int fd, const void* data, size_t size);

// Tells one state of a file from another without reading it: the same file (device and inode)
// with the same size, modification time and status-change time. Anyone may set the modification
// time (a copy that keeps it, a write followed by touch); the change time is the kernel's, taken
// at every write, so a file written in place with its old stamp put back is told apart.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0; // since the epoch
    int64_t changedNs = 0;  // since the epoch

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The time on the clock that file systems stamp files with, in nanoseconds since the epoch.
int64_t fileClockNs();

// The identity of an open file, or of the file a path names (symbolic links followed); none when
// it cannot be read.
std::optional<FileIdentity> fileIdentity(int fd);
std::optional<FileIdentity> fileIdentity(const std::string& path);

} // namespace zr
