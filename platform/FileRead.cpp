#include "platform/FileRead.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::optional<std::string> readToEnd(int fd, size_t expected, size_t maxBytes) {
    std::string content;
    content.reserve(expected);
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Grown past the bound while it was read, as a file still being written does.
        if (got < 0 || static_cast<size_t>(got) > maxBytes - content.size()) {
            return std::nullopt;
        }
        if (got == 0) {
            return content;
        }
        content.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

std::optional<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
    // Not blocking: opening a FIFO would wait for a writer that may never come.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status;
    std::optional<std::string> content;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<uintmax_t>(status.st_size) <= maxBytes) {
        content = readToEnd(fd, static_cast<size_t>(status.st_size), maxBytes);
    }
    ::close(fd);
    return content;
}

} // namespace platform
