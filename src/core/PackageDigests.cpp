#include "PackageDigests.h"

#include <utility>

namespace zr::portal {

void PackageDigests::keep(const std::string& path, PackageDigest digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_[path] = std::move(digest);
}

void PackageDigests::forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    digests_.erase(path);
}

std::optional<std::string> PackageDigests::md5Of(const std::string& path) const {
    PackageDigest kept;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = digests_.find(path);
        if (it == digests_.end()) {
            return std::nullopt;
        }
        kept = it->second;
    }
    const std::optional<FileIdentity> now = fileIdentity(path);
    if (!now || *now != kept.identity) {
        return std::nullopt;
    }
    return kept.md5;
}

} // namespace zr::portal
