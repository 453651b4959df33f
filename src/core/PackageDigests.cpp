#include "PackageDigests.h"

#include <limits>
#include <utility>

namespace zr::portal {

namespace {

// File systems stamp a change with a coarse clock, some as coarse as two seconds: a file changed
// that recently may change again within the same stamp, unseen, while it is read.
constexpr int64_t kStampGranularityNs = 2'000'000'000;

} // namespace

PackageDigests::PackageDigests(
    std::function<std::optional<std::string>(const std::string&)> hashFile)
    : hashFile_(std::move(hashFile)) {}

void PackageDigests::keep(const std::string& path, PackageDigest digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_[path] = Kept{std::move(digest)};
}

void PackageDigests::forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_.erase(path);
}

std::optional<PackageDigests::Known> PackageDigests::known(const std::string& path,
                                                           const FileIdentity& identity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return knownLocked(path, identity);
}

std::optional<PackageDigests::Known>
PackageDigests::knownLocked(const std::string& path, const FileIdentity& identity) const {
    auto it = digests_.find(path);
    if (it == digests_.end() || it->second.digest.identity != identity ||
        fileClockNs() >= it->second.untilNs) {
        return std::nullopt;
    }
    return Known{it->second.digest.md5, it->second.untilNs};
}

PackageDigests::Hashed PackageDigests::hash(const std::string& path) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (reading_.count(path) > 0) {
            ++waiting_[path];
            readDone_.wait(lock, [&] { return reading_.count(path) == 0; });
            if (--waiting_[path] == 0) {
                waiting_.erase(path);
            }
        }
        // Read for another check meanwhile, here or on another thread.
        const std::optional<FileIdentity> now = fileIdentity(path);
        if (const std::optional<Known> known = now ? knownLocked(path, *now) : std::nullopt) {
            return {known->md5, now, known->untilNs};
        }
        reading_.insert(path);
    }
    // Whatever happens, the waiting checks go on once the read is over.
    struct Done {
        PackageDigests& digests;
        const std::string& path;
        ~Done() {
            {
                std::lock_guard<std::mutex> lock(digests.mutex_);
                digests.reading_.erase(path);
            }
            digests.readDone_.notify_all();
        }
    } done{*this, path};
    const int64_t start = fileClockNs();
    // Taken before the read: a file changed while it is read has another identity afterwards.
    const std::optional<FileIdentity> before = fileIdentity(path);
    const std::optional<std::string> md5 = hashFile_(path);
    Hashed hashed{md5.value_or("?"), std::nullopt, std::nullopt};
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared under the lock: a download that puts a new file in its place keeps that file's
    // digest wholly before this or after it.
    const std::optional<FileIdentity> after = fileIdentity(path);
    if (before && after && *before == *after) {
        hashed.identity = before;
        // A read that failed (out of descriptors, a disk error) tells nothing of the file. One
        // changed just before the read may have changed again within the same stamp. A write gets
        // the time it is made, so none takes a stamp still ahead of the clock (the clock stepped
        // back, the file copied with its times) before the clock reaches it.
        if (md5 && before->modifiedNs < start - kStampGranularityNs) {
            hashed.keptUntilNs = std::numeric_limits<int64_t>::max();
        } else if (md5 && before->modifiedNs > fileClockNs()) {
            hashed.keptUntilNs = before->modifiedNs;
        }
        if (hashed.keptUntilNs) {
            digests_[path] = Kept{PackageDigest{*before, hashed.md5}, *hashed.keptUntilNs};
        }
    }
    return hashed;
}

size_t PackageDigests::waitingFor(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiting_.find(path);
    return it == waiting_.end() ? 0 : it->second;
}

} // namespace zr::portal
