/*
 * Keeps what is known of one product: where it is installed and in which version, the cloud record
 * it is compared with, its Dante companion and its update state. Accessors copy a value in or out
 * under mutex_, so callers work on snapshots and hold no lock afterwards. Methods that combine
 * several values go through those accessors and take the lock anew for each; since mutex_ is a
 * plain std::mutex, calling one of them with it held would deadlock. A cloud record guards its MD5
 * verification with a mutex of its own.
 */
#include "core/Product.h"

#include <algorithm>

namespace zr::portal {

// Written by hand because a mutex cannot be copied: the new record gets its own. The lock on the
// other one keeps the verified file and its time limit a matching pair.
Product::Cloud::Cloud(const Cloud& other)
    : version(other.version), packageFile(other.packageFile), md5(other.md5), link(other.link),
      releaseNotes(other.releaseNotes), licenseAgreement(other.licenseAgreement) {
    std::lock_guard<std::mutex> lock(other.verifiedMutex_);
    verifiedFile_ = other.verifiedFile_;
    verifiedUntilNs_ = other.verifiedUntilNs_;
}

// A record without an MD5 has nothing to check, so it passes even with no file. Otherwise the file
// must have the very identity that was marked, and the clock must not have reached the limit: with
// a limit of 500, a clock at 499 passes and one at 500 does not.
bool Product::Cloud::md5Accepted(const std::optional<FileIdentity>& file) const {
    if (md5.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(verifiedMutex_);
    return file && verifiedFile_ == file && fileClockNs() < verifiedUntilNs_;
}

// Replaces the earlier mark, so one file at a time counts as verified. It is const so that a
// record held as const can still take the mark.
void Product::Cloud::markMd5Verified(const FileIdentity& file, int64_t untilNs) const {
    std::lock_guard<std::mutex> lock(verifiedMutex_);
    verifiedFile_ = file;
    verifiedUntilNs_ = untilNs;
}

Product::Product(const char* type, const char* name, const char* location, const Version& installed)
    : name_(name ? name : ""), type_(type), location_(location ? location : ""),
      version_(installed) {
    // Only software given without a valid version is looked up on this machine; firmware keeps the
    // invalid version until setVersion.
    if (!installed.isValid() && isSoftware()) {
        locateInstalled();
    }
}

// The lock on the original makes the guarded fields one consistent set. The companion is not
// duplicated: both products point to the same one.
Product::Product(const Product& other) : name_(other.name_), type_(other.type_) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    location_ = other.location_;
    serial_ = other.serial_;
    version_ = other.version_;
    cloud_ = other.cloud_;
    dante_ = other.dante_;
    note_ = other.note_;
    instances_ = other.instances_.load();
    active_ = other.active_.load();
    state_ = other.state_.load();
    error_ = other.error_.load();
    autoUpdate_ = other.autoUpdate_.load();
}

namespace {
// HTTP statuses have three digits; the codes of refused uploads fill the thousand below the base.
constexpr long kLowestStatus = 100;
constexpr long kHighestStatus = 999;
} // namespace

// Folds the HTTP status into the error code by subtracting it from the base, so 404 becomes
// ErrorUploadRefused - 404. Clamping keeps the code in its range: 0 counts as 100 and 1200 as 999.
int Product::uploadRefusedError(long httpStatus) {
    const long status = std::min(std::max(httpStatus, kLowestStatus), kHighestStatus);
    return ErrorUploadRefused - static_cast<int>(status);
}

// The inverse of uploadRefusedError: ErrorUploadRefused - 404 gives 404 again. Any code outside
// the range, the bare base included, gives 0.
long Product::refusedUploadStatus(int error) {
    const long status = static_cast<long>(ErrorUploadRefused) - error;
    return status >= kLowestStatus && status <= kHighestStatus ? status : 0;
}

std::string Product::location() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return location_;
}

void Product::setLocation(const std::string& location) {
    std::lock_guard<std::mutex> lock(mutex_);
    location_ = location;
}

std::string Product::serial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serial_;
}

void Product::setSerial(const std::string& serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    serial_ = serial;
}

Version Product::version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

void Product::setVersion(const Version& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
}

// The caller's pointer stays on the record it got even if setCloud puts in another, so take it
// once and read all fields from it.
Product::CloudPtr Product::cloud() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cloud_;
}

void Product::setCloud(CloudPtr cloud) {
    std::lock_guard<std::mutex> lock(mutex_);
    cloud_ = std::move(cloud);
}

ProductPtr Product::dante() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dante_;
}

void Product::setDante(const char* type, const char* name, const char* location,
                       const Version& version) {
    // Built before the lock is taken, since the constructor may go looking for an installed
    // version and accessors would wait meanwhile.
    auto companion = std::make_shared<Product>(type, name, location, version);
    std::lock_guard<std::mutex> lock(mutex_);
    dante_ = std::move(companion);
}

std::string Product::note() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return note_;
}

void Product::setNote(const std::string& note) {
    std::lock_guard<std::mutex> lock(mutex_);
    note_ = note;
}

bool Product::hasReleaseNotes() const {
    CloudPtr record = cloud();
    return record && !record->releaseNotes.empty();
}

// The answer covers the uploadable types plus VANTO_FIRMWARE and ORVEN_FIRMWARE, which are
// firmware but set uploadable to false. The pointer may be null.
bool Product::isFirmware(bool* uploadable) const {
    const bool upload = type_ == id::KESTAR_FIRMWARE || type_ == id::KESTAR_FIRMWARE_DANTE ||
                        type_ == id::ZR26_FIRMWARE || type_ == id::ZR26_FIRMWARE_DANTE ||
                        type_ == id::RUVADODUV_FIRMWARE || type_ == id::RUVADODUV_FIRMWARE_DANTE ||
                        type_ == id::VANTO_III_FIRMWARE || type_ == id::VANTO_III_FIRMWARE_DANTE;
    if (uploadable) {
        *uploadable = upload;
    }
    return upload || type_ == id::VANTO_FIRMWARE || type_ == id::ORVEN_FIRMWARE;
}

bool Product::isDanteFirmware() const {
    return type_ == id::KESTAR_FIRMWARE_DANTE || type_ == id::ZR26_FIRMWARE_DANTE ||
           type_ == id::RUVADODUV_FIRMWARE_DANTE || type_ == id::VANTO_III_FIRMWARE_DANTE;
}

bool Product::updateAvailable() const {
    CloudPtr record = cloud();
    if (!record) {
        return false;
    }
    // An inactive product counts as having an update whatever its version; an active one needs a
    // strictly newer record, so equal versions give false.
    return record->version > version() || !isActive();
}

// With base "/data" and package file "a.bin", firmware gives "/data/Firmware/a.bin", or
// "/data/Firmware" without the file. Empty means no cloud record or an unusable file name, so
// callers must check for it before using the path.
std::string Product::packagePath(const std::string& base, bool withFile) const {
    CloudPtr record = cloud();
    if (!record) {
        return {};
    }
    std::string path = base + (isFirmware() ? "/Firmware" : "/Software");
    if (withFile) {
        // The name comes from the cloud record; one such as "../a.bin" would lead out of the
        // package folder.
        if (!isBareFileName(record->packageFile)) {
            return {};
        }
        path += "/" + record->packageFile;
    }
    return path;
}

std::string Product::stateText() const {
    return stateText(status(), error());
}

std::string Product::stateText(int state, int error) {
    // Indexed by the state's number, so the order is fixed: 0 is "None", 7 is "Downloading".
    static const char* const texts[] = {"None",
                                        "Update To Date",
                                        "Ready To Download",
                                        "Ready To Update",
                                        "No Cloud Information",
                                        "Pending Download",
                                        "Pending Update",
                                        "Downloading",
                                        "Firmware Uploading",
                                        "Firmware Updating",
                                        "Device Rebooting",
                                        "Software Updating",
                                        "Verifying file md5",
                                        nullptr,
                                        "Firmware Update Request",
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        "Resizing partitions",
                                        "Firmware Update progress unavailable"};
    const std::string code = std::to_string(error);
    switch (state) {
    case DownloadError:
        return "Download Error (" + code + ")";
    case FirmwareUpdateError:
        return "Firmware Update Error (" + code + ")";
    case FirmwareUpdateRetrying:
        return "Firmware Update Error (" + code + "). Retrying...";
    case SoftwareUpdaterError:
        return "Software Updater Error (" + code + ")";
    default:
        // The error states are handled above; a negative number or one past the table's end gives
        // "?".
        if (state >= 0 && state < static_cast<int>(sizeof texts / sizeof texts[0])) {
            return texts[state];
        }
        return "?";
    }
}

// Both kinds of slash are refused on every platform. Dots within a longer name are fine: "a..b"
// passes, ".." does not.
bool isBareFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

} // namespace zr::portal
