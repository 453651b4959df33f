#include "PackageWriter.h"

#include "support/BackgroundMd5.h"
#include "support/FileIo.h"

#include <fcntl.h>
#include <unistd.h>

namespace zr::portal {

PackageWriter::PackageWriter(const char* path, bool hash)
    : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ >= 0 && hash) {
        md5_ = std::make_unique<BackgroundMd5>();
    }
}

PackageWriter::~PackageWriter() {
    close(nullptr);
}

size_t PackageWriter::write(char* data, size_t size, size_t count, void* target) {
    auto* self = static_cast<PackageWriter*>(target);
    const size_t bytes = size * count;
    if (!writeAll(self->fd_, data, bytes)) {
        self->failed_ = true;
        return 0;
    }
    if (self->md5_) {
        self->md5_->update(data, bytes);
    }
    return bytes;
}

bool PackageWriter::close(PackageDigest* digest) {
    if (fd_ < 0) {
        return false;
    }
    // The identity before the close: nothing of ours touches the file after the last write.
    const std::optional<FileIdentity> identity = digest ? fileIdentity(fd_) : std::nullopt;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (closed && digest && md5_ && identity && !failed_) {
        digest->identity = *identity;
        digest->md5 = md5_->finish();
    }
    md5_.reset();
    return closed;
}

} // namespace zr::portal
