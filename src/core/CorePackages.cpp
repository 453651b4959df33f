#include "core/Core.h"

#include "AgeingClock.h"
#include "DeviceProtocol.h"
#include "PackageDigests.h"
#include "PackageWriter.h"
#include "support/Log.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sys/stat.h>

namespace fs = boost::filesystem;

namespace zr::portal {

namespace {
constexpr long kMaxDownloadAge = 604800; // seconds
// The final write-out and rename of a complete package, which a slow network home may take a
// while over.
constexpr std::chrono::minutes kCommitAllowance(10);

// The longest a live download leaves its partial file unwritten: until its connection is made and
// the first data comes, then between two pieces of data (libcurl gives up a stalled transfer),
// then while the complete file is written out and renamed. Without a stall limit or a total,
// nothing but the age limit bounds it.
std::chrono::seconds longestUnwrittenDownload() {
    using namespace std::chrono;
    const TransferLimits limits = engineLimits().download;
    milliseconds quiet = limits.stall.count() > 0 ? limits.connect + limits.stall : limits.total;
    if (limits.total.count() > 0) {
        quiet = std::min(quiet, limits.total);
    }
    if (quiet.count() <= 0) {
        return seconds(kMaxDownloadAge);
    }
    return duration_cast<seconds>(quiet) + kCommitAllowance;
}

// When the entry at path was last written or put in place, which a copy that keeps its source's
// times, a move or an unpacking tells only by the status-change time. A link is put there at a
// time of its own, and the file it names may be written at another.
std::optional<time_t> placedAt(const fs::path& path) {
    struct stat entry;
    if (lstat(path.c_str(), &entry) != 0) {
        return std::nullopt;
    }
    time_t placed = std::max(entry.st_mtime, entry.st_ctime);
    if (S_ISLNK(entry.st_mode)) {
        struct stat named;
        if (stat(path.c_str(), &named) != 0) {
            return std::nullopt; // dangling: nothing to age
        }
        placed = std::max({placed, named.st_mtime, named.st_ctime});
    }
    return placed;
}

// Removes entries of folder not written or put there for more than kMaxDownloadAge seconds, and
// the unfinished downloads of processes that died.
void ageFolder(const fs::path& folder) {
    boost::system::error_code ec;
    const time_t now = ageingTime();
    const std::chrono::seconds unwrittenFor = longestUnwrittenDownload();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entryError;
        const std::optional<time_t> placed = placedAt(it->path());
        if (placed && now - *placed > kMaxDownloadAge) {
            fs::remove(it->path(), entryError);
        } else if (PackageWriter::isPartialName(it->path().filename().string())) {
            PackageWriter::removeIfAbandoned(it->path().string(), unwrittenFor);
        }
    }
}
} // namespace

std::string Core::folder() const {
    std::lock_guard<std::mutex> lock(folderMutex_);
    return dataFolder_;
}

bool Core::ensureDownloadFolders() {
    const char* home = getenv("HOME");
    const std::string base =
        std::string(home ? home : "") + "/Library/Application Support/REDazera";
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        dataFolder_ = base;
    }
    // Missing parents are made only below an existing HOME that is not the filesystem root.
    boost::system::error_code ec;
    const bool homeUsable = home && *home && fs::is_directory(home, ec) &&
                            fs::canonical(home, ec) != fs::path("/") && !ec;
    const fs::path folders[] = {base, base + "/Firmware", base + "/Software"};
    bool ok = homeUsable;
    for (const fs::path& folder : folders) {
        if (!ok) {
            break;
        }
        if (!fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            ok = !ec && fs::is_directory(folder, ec);
        }
    }
    if (!ok) {
        ZR_LOG(zr::log::Error, "Failed to create required download directories\n");
        return false;
    }
    ageFolder(folders[1]);
    ageFolder(folders[2]);
    return true;
}

std::string Core::localPath(ProductPtr product, bool withFile) {
    return product ? product->packagePath(folder(), withFile) : std::string();
}

bool Core::verifyMd5(ProductPtr product) {
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record || record->md5Accepted(std::nullopt)) {
        return true;
    }
    if (!product->updateAvailable()) {
        return true;
    }
    const std::string path = localPath(product, true);
    const std::optional<FileIdentity> file = path.empty() ? std::nullopt : zr::fileIdentity(path);
    // Nothing to read: the product is not shown verifying, so its state, and the status file,
    // stay as they are.
    if (!file) {
        return false;
    }
    if (record->md5Accepted(file)) {
        return true;
    }
    // Downloaded here, or read for an earlier record: answered without reading it.
    if (const std::optional<PackageDigests::Known> known = packageDigests_->known(path, *file)) {
        if (known->md5 != record->md5) {
            return false;
        }
        record->markMd5Verified(*file, known->untilNs);
        return true;
    }
    setProductStatus(product, Product::VerifyingMd5);
    const PackageDigests::Hashed hashed = packageDigests_->hash(path);
    if (hashed.md5 != record->md5) {
        return false;
    }
    // The mark stands no longer than the digest, so a file changed while or just before it was
    // read keeps none.
    if (hashed.identity && hashed.keptUntilNs) {
        record->markMd5Verified(*hashed.identity, *hashed.keptUntilNs);
    }
    return true;
}

bool Core::isDownloaded(ProductPtr product) {
    const std::string path = localPath(product, true);
    boost::system::error_code ec;
    return !path.empty() && fs::exists(path, ec) && !product->isStatus(Product::Downloading) &&
           verifyMd5(product);
}

} // namespace zr::portal
