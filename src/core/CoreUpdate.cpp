#include "core/Core.h"

#include "CorePrivate.h"
#include "DeviceProtocol.h"
#include "FirmwarePoll.h"
#include "RebootWatch.h"
#include "support/Json.h"
#include "support/Log.h"

#include <strings.h>

#include <chrono>
#include <thread>

namespace zr::portal {

namespace {

constexpr int kAttempts = 3;
// While the device answers the status query it is asked once a second.
constexpr std::chrono::milliseconds kAnsweredPause{1000};
// While it does not (port 80 is down during flashing), the two queries still get a breather.
constexpr std::chrono::milliseconds kUnansweredPause{250};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isHttpsLink(const std::string& link) {
    return strncasecmp(link.c_str(), "https://", 8) == 0;
}

// How one look at the device's update state went.
enum class Look { Finished, StatusAnswered, FallbackAnswered, Unanswered };

// The status query, and the fallback query when that is not answered; an update-state object
// either brings goes to onFirmwareUpdateState.
Look lookAtUpdateState(Core& core, const ProductPtr& product, const std::string& location,
                       const std::string& credential, const Core::Abandon& abandon) {
    {
        json::Document document(nullptr, kParseStackBytes);
        const UpdateStateReply reply =
            queryUpdateState(document, location.c_str(), credential, abandon);
        if (reply.httpCode == 200) {
            return reply.state && core.onFirmwareUpdateState(product, *reply.state)
                       ? Look::Finished
                       : Look::StatusAnswered;
        }
    }
    json::Document document(nullptr, kParseStackBytes);
    const UpdateStateReply fallback =
        queryFallbackUpdateState(document, location.c_str(), credential, abandon);
    if (fallback.httpCode != 200) {
        return Look::Unanswered;
    }
    return fallback.state && core.onFirmwareUpdateState(product, *fallback.state)
               ? Look::Finished
               : Look::FallbackAnswered;
}

} // namespace

int Core::update(ProductPtr product) {
    // Queued before its device took a reboot command, through this product or its other mode.
    if (isDeviceRebooting(product)) {
        ZR_LOG(zr::log::Info, "Skipping update %s(%s): the device is rebooting\n", product->type(),
               product->name());
        setProductStatus(product, Product::Evaluate);
        return 0;
    }
    const Product::CloudPtr record = product->cloud();
    if (!record || !product->updateAvailable()) {
        ZR_LOG(zr::log::Info, "Skipping update %s(%s): No cloud\n", product->type(),
               product->name());
        return 0;
    }
    const std::string packagePath = localPath(product, true);
    bool uploadable = false;
    if (!product->isFirmware(&uploadable)) {
        const std::shared_ptr<IProxy> installer = proxyRef();
        if (!installer) {
            return 0;
        }
        // An installer runs whatever it is given: without a checked MD5 the package must at
        // least have come over TLS.
        const bool trusted =
            isHttpsLink(record->link) || (!record->md5.empty() && verifyMd5(product));
        if (!trusted) {
            ZR_LOG(zr::log::Error, "Refusing to install unverified package %s\n",
                   packagePath.c_str());
            product->setError(Product::ErrorIntegrity);
            setProductStatus(product, Product::SoftwareUpdaterError);
            return Product::ErrorIntegrity;
        }
        setProductStatus(product, Product::SoftwareUpdating);
        ZR_LOG(zr::log::Info, "Updating software %s(%s):%s\n", product->type(), product->name(),
               packagePath.c_str());
        // The fixed install locations name the bundle without its extension; the copy has to
        // land where the version is read back.
        std::string destination = product->location();
        if (!destination.empty() && !endsWith(destination, ".app")) {
            destination += ".app";
        }
        const int code = installer->install(packagePath.c_str(),
                                            destination.empty() ? nullptr : destination.c_str());
        ZR_LOG(zr::log::Info, "Install software exit code %d\n", code);
        product->locateInstalled();
        setProductStatus(product, Product::Evaluate);
        if (code != 0) {
            product->setError(code);
            setProductStatus(product, Product::SoftwareUpdaterError);
        } else {
            product->setVersion(record->version);
            setProductStatus(product, Product::UpToDate);
        }
        return code;
    }
    if (!uploadable) {
        return 0;
    }
    if (isStopping()) {
        ZR_LOG(zr::log::Info, "Skipping update %s(%s): Shutting down\n", product->type(),
               product->name());
        return 0;
    }

    UpdateProcess::PollPause& pause = *updateQueue_->pollPause_;
    UpdateProcess::AttemptReports& reports = *updateQueue_->attemptReports_;
    const std::string location = product->location();
    // From the first upload on: discovery may lose the device while it flashes.
    std::vector<std::string> names;
    for (const ProductPtr& registered : productsAt(location)) {
        names.emplace_back(registered->name());
    }
    rebootWatch_->expect(location, names);
    firmwareUpdateRunning_.store(true);
    int result = 0;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) {
            if (isStopping()) {
                break; // no new upload once the engine shuts down
            }
            setProductStatus(product, Product::FirmwareUpdateRetrying);
        }
        product->setError(Product::NoError);
        stopPoll_.store(false);
        lastDeviceFwState_.store(0);
        reports.reset();
        ZR_LOG(zr::log::Info, "Updating firmware %s(%s):%s\n", product->type(), product->name(),
               packagePath.c_str());
        // Before the poll starts: shown later, the request would hide the device's first report.
        setProductStatus(product, Product::FirmwareUpdateRequest);
        pollThread_ = std::make_unique<std::thread>(&Core::pollFirmwareUpdateState, this, product);
        const UploadResult upload = uploadFirmware(
            location.c_str(), packagePath, [this] { return uploadGraceOver(); },
            &reports.bodyBegun);
        pause.interrupt(stopPoll_);
        pollThread_->join();
        pollThread_.reset();

        if (upload.code != 0 && uploadGraceOver()) {
            // Shut-down's grace ran out and the transfer was abandoned: what the device holds is
            // unknown, so it is not rebooted.
            ZR_LOG(zr::log::Warning, "Upload to %s(%s) abandoned: shutting down\n", product->type(),
                   product->name());
            product->setError(Product::NoError);
            setProductStatus(product, Product::Evaluate);
            result = -1;
            break;
        }
        if (upload.taken()) {
            ZR_LOG(zr::log::Info, "Upload to %s(%s) complete\n", product->type(), product->name());
            if (followAfterAnswer(product, location) == Followed::Abandoned) {
                ZR_LOG(zr::log::Warning,
                       "Update of %s(%s) abandoned while the device still works: shutting down\n",
                       product->type(), product->name());
                product->setError(Product::NoError);
                setProductStatus(product, Product::Evaluate);
                result = -1;
                break;
            }
        } else if (upload.code == 0) {
            ZR_LOG(zr::log::Info, "Upload to %s(%s) refused: HTTP status %ld\n", product->type(),
                   product->name(), upload.httpCode);
        }
        if (!upload.taken() || product->error() != 0) {
            if (product->error() == 0) {
                product->setError(upload.code != 0 ? upload.code
                                                   : Product::uploadRefusedError(upload.httpCode));
            }
            setProductStatus(product, Product::FirmwareUpdateError);
            result = -1;
        } else if (lastDeviceFwState_.load() != static_cast<int>(DeviceUpdateState::None)) {
            result = rebootAfterUpload(product) ? 0 : -1;
            break;
        } else {
            product->setError(Product::ErrorNoUpdateState);
            setProductStatus(product, Product::FirmwareUpdateError);
            result = -1;
        }
    }
    // Unless it took its reboot command.
    rebootWatch_->cancel(location);
    firmwareUpdateRunning_.store(false);
    return result;
}

void Core::pollFirmwareUpdateState(ProductPtr product) {
    UpdateProcess::PollPause& pause = *updateQueue_->pollPause_;
    const std::string location = product->location();
    const std::string httpCredential = credential();
    // The poll belongs to the upload: it keeps the upload's grace at shut-down.
    const Abandon graceOver = [this] { return uploadGraceOver(); };
    while (!stopPoll_.load()) {
        switch (lookAtUpdateState(*this, product, location, httpCredential, graceOver)) {
        case Look::Finished:
            return;
        case Look::StatusAnswered:
            pause.sleep(stopPoll_, kAnsweredPause);
            continue;
        case Look::Unanswered:
            if (!product->isStatus(Product::FirmwareUpdateProgressUnavailable)) {
                setProductStatus(product, Product::FirmwareUpdateProgressUnavailable);
            }
            break;
        case Look::FallbackAnswered:
            break;
        }
        pause.sleep(stopPoll_, kUnansweredPause);
    }
}

// The device has taken the body. It may have written its flash before it answered, or write it
// only now, reporting working states meanwhile: a reboot would cut that short, so it is followed at
// the poll's pace until it says how the upload ended, stops saying it works, or has had its time.
Core::Followed Core::followAfterAnswer(const ProductPtr& product, const std::string& location) {
    UpdateProcess::AttemptReports& reports = *updateQueue_->attemptReports_;
    reports.uploadAnswered = true; // from here on every report is about this upload
    const EngineLimits limits = engineLimits();
    const auto answered = std::chrono::steady_clock::now();
    const std::string httpCredential = credential();
    const Abandon graceOver = [this] { return uploadGraceOver(); };
    bool worked = isWorking(lastDeviceFwState_.load());
    for (bool first = true;; first = false) {
        if (product->error() != 0 ||
            lastDeviceFwState_.load() == static_cast<int>(DeviceUpdateState::Done)) {
            return Followed::Judge;
        }
        if (!first) {
            // Past its time a device that still works is judged as it stands.
            const auto allowed = worked ? limits.flashWait : limits.firstReportWait;
            if (std::chrono::steady_clock::now() - answered >= allowed) {
                return Followed::Judge;
            }
            // At shut-down a device that may be writing its flash is left to it.
            if (graceOver()) {
                return worked ? Followed::Abandoned : Followed::Judge;
            }
        }
        const size_t before = reports.reported;
        // The first look is the completed upload's, bounded by its own limits only, like the
        // reboot that may follow it.
        const Look look = lookAtUpdateState(*this, product, location, httpCredential,
                                            first ? Abandon() : graceOver);
        if (look == Look::Finished) {
            return Followed::Judge;
        }
        if (reports.reported > before) {
            const int state = lastDeviceFwState_.load();
            if (isWorking(state)) {
                worked = true;
            } else if (worked || state != static_cast<int>(DeviceUpdateState::None)) {
                return Followed::Judge; // neither working nor done: judged as it stands
            }
        } else if (look == Look::Unanswered) {
            setProductStatus(product, Product::FirmwareUpdateProgressUnavailable);
        }
        std::this_thread::sleep_for(look == Look::StatusAnswered ? kAnsweredPause
                                                                 : kUnansweredPause);
    }
}

bool Core::uploadGraceOver() const {
    const auto stoppingSince = stoppingSince_.load();
    if (stoppingSince == 0) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point since{Clock::duration(stoppingSince)};
    return Clock::now() - since >= engineLimits().uploadShutdownGrace;
}

bool Core::onFirmwareUpdateState(const ProductPtr& product, const json::Value& stateObject) {
    const int state = json::intMember(stateObject, "state", 0);
    if (!updateQueue_->attemptReports_->isAboutThisUpload(state)) {
        return false; // neither this attempt's outcome nor its progress: the poll goes on
    }
    lastDeviceFwState_.store(state);
    switch (static_cast<DeviceUpdateState>(state)) {
    case DeviceUpdateState::Failed:
        product->setError(Product::ErrorDeviceFailed);
        setProductStatus(product, Product::FirmwareUpdateError);
        return true;
    case DeviceUpdateState::Done:
        return true;
    case DeviceUpdateState::Uploading:
        setProductStatus(product, Product::FirmwareUploading);
        break;
    case DeviceUpdateState::Updating:
        setProductStatus(product, Product::FirmwareUpdating);
        break;
    case DeviceUpdateState::ResizingPartitions:
        setProductStatus(product, Product::ResizingPartitions);
        break;
    default:
        break;
    }
    const std::string text = json::stringMember(stateObject, "text");
    const int percent = json::intMember(stateObject, "percent", 0);
    notifyListeners([&](Listener* listener) {
        listener->firmwareUpdateProgress(this, product->name(), state, text.c_str(), percent);
    });
    return false;
}

} // namespace zr::portal
