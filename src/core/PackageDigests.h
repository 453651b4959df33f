#pragma once

// Engine internals: MD5 digests taken while packages were written, kept with the identity each
// file had when it was closed.

#include "support/FileIo.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zr::portal {

struct PackageDigest {
    FileIdentity identity;
    std::string md5; // 32 lower-case hexadecimal digits
};

// The digests of the packages this engine downloaded. One stands in for reading its file only
// while the file on disk still has the identity recorded with it; a file changed, replaced or
// truncated since, or one this engine did not write, is hashed again. Kept in memory only, so a
// restarted engine hashes every package once more. Thread-safe.
class PackageDigests {
public:
    void keep(const std::string& path, PackageDigest digest);
    // Before the file at path is written again.
    void forget(const std::string& path);
    // The MD5 of the file at path, when it is still the file it was when its digest was kept.
    std::optional<std::string> md5Of(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, PackageDigest> digests_;
};

} // namespace zr::portal
