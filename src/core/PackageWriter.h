#pragma once

// Engine internals: the file a package download writes.

#include "PackageDigests.h"

#include <cstddef>
#include <memory>

class BackgroundMd5;

namespace zr::portal {

// A libcurl write target that writes each piece to the package file as it comes and, when asked,
// feeds it to an MD5 taken on a thread of its own, so the digest is ready once the file is closed
// instead of costing a second read of the whole file.
class PackageWriter {
public:
    // Opens path for writing, creating or truncating it (as fopen's "wb" does).
    PackageWriter(const char* path, bool hash);
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // libcurl's write function; target is a PackageWriter. A failed write fails the transfer.
    static size_t write(char* data, size_t size, size_t count, void* target);
    // Closes the file; false when it cannot be closed. A hashing writer whose writes all succeeded
    // gives digest the MD5 of every byte written and the file's identity as closed; otherwise
    // digest is left alone.
    bool close(PackageDigest* digest);

private:
    int fd_ = -1;
    bool failed_ = false;
    std::unique_ptr<BackgroundMd5> md5_;
};

} // namespace zr::portal
