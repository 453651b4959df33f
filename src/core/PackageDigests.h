#pragma once

// Engine internals: the MD5 digests of package files, kept with the identity each file had when
// it was hashed or written.

#include "support/FileIo.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zr::portal {

struct PackageDigest {
    FileIdentity identity;
    std::string md5; // 32 lower-case hexadecimal digits
};

// The digests of the package files this engine downloaded or read, by path, apart from the
// publish records: a record that a sync pass puts in place of another still finds its file's
// digest. One stands in for reading its file only while the file on disk still has the identity
// recorded with it; a file changed, replaced or truncated since is hashed again. One read from a
// file stamped ahead of the clock stands only until the clock reaches the stamp. Kept in memory
// only, so a restarted engine hashes every package once more. Thread-safe.
class PackageDigests {
public:
    // hashFile gives the MD5 of the whole file at a path, none when it cannot be read whole.
    explicit PackageDigests(std::function<std::optional<std::string>(const std::string&)> hashFile);

    // A digest taken while the file was written.
    void keep(const std::string& path, PackageDigest digest);
    // Before the file at path is written again.
    void forget(const std::string& path);
    // A digest that stands for its file until the clock (fileClockNs) reaches untilNs.
    struct Known {
        std::string md5;
        int64_t untilNs;
    };
    // The digest of the file at path when identity is still the one it was kept with; nothing is
    // read.
    std::optional<Known> known(const std::string& path, const FileIdentity& identity) const;

    struct Hashed {
        std::string md5; // "?" when the file cannot be read whole
        // The file the digest holds for; none when it changed while it was read.
        std::optional<FileIdentity> identity;
        // Until when the digest is kept for that file; none when it is not kept at all.
        std::optional<int64_t> keptUntilNs;
    };
    // Reads and hashes the file at path, and keeps its digest when the file stayed the same
    // throughout. While another thread reads the same path, waits for it and takes its digest
    // when the file is still the one it read. Hashing takes no lock and calls nothing else, so
    // waiting for it never waits on an engine lock.
    Hashed hash(const std::string& path);

    // The checks that wait for a read of path under way on another thread (for tests).
    size_t waitingFor(const std::string& path) const;

private:
    struct Kept {
        PackageDigest digest;
        // The clock's time from which it no longer stands for the file.
        int64_t untilNs = std::numeric_limits<int64_t>::max();
    };

    std::optional<Known> knownLocked(const std::string& path, const FileIdentity& identity) const;

    const std::function<std::optional<std::string>(const std::string&)> hashFile_;
    mutable std::mutex mutex_;
    std::condition_variable readDone_;
    std::map<std::string, Kept> digests_;
    std::set<std::string> reading_;
    std::map<std::string, size_t> waiting_;
};

} // namespace zr::portal
