#pragma once

// Engine internals: the file a package download writes.

#include "PackageDigests.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

class BackgroundMd5;

namespace zr::portal {

// A libcurl write target that writes each piece as it comes into a partial file of its own beside
// the package ("<package>.part-XXXXXX", created exclusively) and, when asked, feeds it to an MD5
// taken on a thread of its own, so the digest is ready once the file is complete instead of
// costing a second read of the whole file. Only a complete file takes the package's name: while
// the transfer runs, after a failure and after a crash, nothing unfinished stands under it.
class PackageWriter {
public:
    // Creates the partial file for the package at path; not open when a folder stands at path,
    // or a FIFO nobody reads. A device there is written as it is.
    PackageWriter(const std::string& path, bool hash);
    // Removes the partial file unless commit moved it onto the package's name.
    ~PackageWriter();
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    // libcurl's write function; target is a PackageWriter. A failed write fails the transfer.
    static size_t write(char* data, size_t size, size_t count, void* target);
    // Puts the complete file under the package's name; false when it cannot be written out,
    // renamed or closed, and then nothing new stands under that name. A hashing writer of a file
    // of its own whose writes all succeeded gives digest the MD5 of every byte written and the
    // file's identity; otherwise digest is left alone.
    bool commit(PackageDigest* digest);

    static bool isPartialName(const std::string& fileName);
    // Removes the partial file at path when no live download holds it (its writer died), or,
    // where the file system refuses locks, when it has not been written for longer than
    // unwrittenFor; false when it stays.
    static bool removeIfAbandoned(const std::string& path, std::chrono::seconds unwrittenFor);

private:
    bool closeFile();
    bool writeBehind();

    std::string path_;
    std::string partial_;
    int fd_ = -1;
    bool failed_ = false;
    // The package is handed to write-back as it comes in, window by window, so that the fsync
    // that makes it durable finds little left to write. Off for a device, and where the call
    // is missing or refused for the file.
    bool writingBehind_ = false;
    off_t written_ = 0;
    off_t windowStart_ = 0; // the first byte not yet handed to write-back
    std::unique_ptr<BackgroundMd5> md5_;
};

} // namespace zr::portal
