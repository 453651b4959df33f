#pragma once

#include "core/Identifiers.h"
#include "support/FileIo.h"
#include "support/Version.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zr::portal {

class Product;
using ProductPtr = std::shared_ptr<Product>;

// One updatable item: a device's firmware or a companion application. Products are shared
// between threads; every accessor hands out copies, never references to mutable state.
class Product {
public:
    // A product's entry of the publish configuration. Published records are never changed in
    // place: a new record replaces the old one as a whole.
    struct Cloud {
        Version version;
        std::string packageFile;
        std::string md5;
        std::string link;
        std::string releaseNotes;
        std::string licenseAgreement;

        Cloud() = default;
        Cloud(const Cloud& other);
        Cloud& operator=(const Cloud&) = delete;

        // True when the package file, as identified by file, needs no check: no MD5 given, or
        // that very file was verified already. A file written or replaced since is checked again.
        bool md5Accepted(const std::optional<FileIdentity>& file) const;
        // The mark stands until the clock (fileClockNs) reaches untilNs, as the digest it was
        // taken from does.
        void markMd5Verified(const FileIdentity& file, int64_t untilNs) const;

    private:
        mutable std::mutex verifiedMutex_;
        mutable std::optional<FileIdentity> verifiedFile_;
        mutable int64_t verifiedUntilNs_ = 0;
    };
    using CloudPtr = std::shared_ptr<const Cloud>;

    enum State : int {
        None = 0,
        UpToDate = 1,
        ReadyToDownload = 2,
        ReadyToUpdate = 3,
        NoCloudInformation = 4,
        PendingDownload = 5,
        PendingUpdate = 6,
        Downloading = 7,
        FirmwareUploading = 8,
        FirmwareUpdating = 9,
        DeviceRebooting = 10,
        SoftwareUpdating = 11,
        VerifyingMd5 = 12,
        DownloadError = 13,
        FirmwareUpdateRequest = 14,
        FirmwareUpdateError = 15,
        FirmwareUpdateRetrying = 16,
        SoftwareUpdaterError = 17,
        ResizingPartitions = 18,
        FirmwareUpdateProgressUnavailable = 19,
        Evaluate = 20,
    };

    // Codes kept in a product's error field, beside its state (texts: Core::errorText). From 1
    // up they are the transfer library's result codes, or a failed installer's exit code.
    enum Error : int {
        NoError = 0,
        // The device reported a failed update.
        ErrorDeviceFailed = -1,
        // The same code: a download was asked for a product that is unknown or has no publish
        // record.
        ErrorNothingToDownload = -1,
        // The same code: the device answered the reboot command after an upload with a status
        // other than 200.
        ErrorRebootRefused = -1,
        // An upload completed while the device had reported no update state in that attempt.
        ErrorNoUpdateState = -2,
        // The downloaded file does not match its MD5, or the download folders cannot be made.
        ErrorIntegrity = -11,
        // The package file cannot be opened for writing.
        ErrorCannotOpenPackage = 100,
        // The device answered the upload with a status other than 2xx, and so took none of it:
        // the code is this less the status (-1500 for 500), so that its text can name the status.
        ErrorUploadRefused = -1000,
    };
    // The code of an upload that the device answered with httpStatus (100 to 999).
    static int uploadRefusedError(long httpStatus);
    // The status an upload was refused with, or 0 when error is another code.
    static long refusedUploadStatus(int error);

    Product(const char* type, const char* name, const char* location, const Version& installed);
    Product(const Product& other);
    Product& operator=(const Product&) = delete;

    const char* name() const { return name_.c_str(); }
    const char* type() const { return type_; }

    std::string location() const;
    void setLocation(const std::string& location);
    std::string serial() const;
    void setSerial(const std::string& serial);
    Version version() const;
    void setVersion(const Version& version);

    int instances() const { return instances_.load(); }
    // Adds delta to the registration counter and returns the new value.
    int addInstances(int delta) { return instances_.fetch_add(delta) + delta; }

    CloudPtr cloud() const;
    void setCloud(CloudPtr cloud);

    ProductPtr dante() const;
    void setDante(const char* type, const char* name, const char* location, const Version& version);

    bool isActive() const { return active_.load(); }
    void setActive(bool active) { active_.store(active); }
    int status() const { return state_.load(); }
    void setStatus(int state) { state_.store(state); }
    // Stores the state and returns the one it replaced.
    int exchangeStatus(int state) { return state_.exchange(state); }
    bool isStatus(int value) const { return state_.load() == value; }
    int error() const { return error_.load(); }
    void setError(int error) { error_.store(error); }
    std::string note() const;
    void setNote(const std::string& note);
    bool autoUpdate() const { return autoUpdate_.load(); }
    void setAutoUpdate(bool value) { autoUpdate_.store(value); }

    bool hasReleaseNotes() const;
    bool isFirmware(bool* uploadable = nullptr) const;
    bool isSoftware() const { return !isFirmware(); }
    bool isDanteFirmware() const;
    bool isToolkitController() const { return type_ == id::ZR26_TOOLKIT_CONTROLLER; }
    bool updateAvailable() const;
    // The download folder under base, and with withFile the package file in it. Empty without a
    // publish record, and when withFile is asked for a package name that is not a bare file name.
    std::string packagePath(const std::string& base, bool withFile) const;
    std::string stateText() const;
    static std::string stateText(int state, int error);

    // Finds the installed application of a software product and reads its version.
    bool locateInstalled();

private:
    const std::string name_;
    const char* const type_;

    mutable std::mutex mutex_; // guards the fields below up to the atomics
    std::string location_;
    std::string serial_;
    Version version_;
    CloudPtr cloud_;
    ProductPtr dante_;
    std::string note_;

    std::atomic<int> instances_{1};
    std::atomic<bool> active_{true};
    std::atomic<int> state_{None};
    std::atomic<int> error_{0};
    std::atomic<bool> autoUpdate_{false};
};

// A package file name from the publish configuration may name a file in the download folder only.
bool isBareFileName(const std::string& name);

} // namespace zr::portal
