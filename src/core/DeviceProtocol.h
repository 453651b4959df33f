#pragma once

// Engine internals: the limits every transfer gets, and the device's HTTP interface as the engine
// uses it beyond what Core declares (the reply envelope, the update-state queries, the command
// URL, the firmware upload).

#include "support/JsonFwd.h"
#include "support/SessionFwd.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace zr::portal {

// What one kind of transfer may take before it is given up.
struct TransferLimits {
    std::chrono::milliseconds connect;
    // Below one byte a second for this long ends the transfer: the peer has gone quiet.
    std::chrono::seconds stall;
    // The whole transfer, its connection included; zero: unbounded.
    std::chrono::milliseconds total;
    // A reply read into memory that would grow past this is cut off at once and counts as no
    // answer; zero: unbounded (the reply goes to a file).
    size_t replyBytes;
};

struct EngineLimits {
    TransferLimits deviceRequest; // status queries, the fallback update-state query, commands
    TransferLimits publishConf;
    TransferLimits licenceText;
    TransferLimits download;
    TransferLimits upload;
    // Once the engine is stopping, an upload under way may run this much longer; past it the
    // upload is abandoned and the device is not rebooted. An upload that has completed is still
    // followed by its reboot command, which deviceRequest bounds.
    std::chrono::milliseconds uploadShutdownGrace;
    // A device that took the reboot command after an update shows "Device Rebooting" until
    // discovery has lost it and found it again, whatever a pass makes of it meanwhile (it may
    // stay reachable, with its old version, for a while), or for this long at most: by then any
    // reboot has ended.
    std::chrono::milliseconds rebootWait;
    // A device may answer the upload as soon as it holds the body and write its flash afterwards,
    // reporting working states meanwhile: it is followed for this long at most before it is
    // judged, since a reboot would cut the flash short.
    std::chrono::milliseconds flashWait;
    // A device that has said nothing of this upload by the time it answers it is looked at for
    // this long more before the attempt counts as one without an update state.
    std::chrono::milliseconds firstReportWait;
};

inline constexpr size_t kKiB = 1024;
inline constexpr size_t kMiB = 1024 * kKiB;

inline constexpr EngineLimits kEngineLimits = {
    // A device answers these in milliseconds on a LAN. They run on the discovery thread (a new
    // device's identity: up to three in a row, while no other device is resolved or removed) and
    // on the firmware poll thread, so a device that answers slowly or drips its reply is given up
    // after seconds. A few hundred KiB is far more than any selector's value.
    {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(8), 256 * kKiB},
    // One JSON document of tens of KiB from a server across the internet, held in memory; the sync
    // thread waits for it, and shut-down waits for the sync thread.
    {std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(60), 64 * kMiB},
    // A page of text that the user waits for in a dialog.
    {std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60), 2 * kMiB},
    // Packages go to a file and may be large: no total and no size, but a server that stops
    // sending is given up.
    {std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::milliseconds(0), 0},
    // A device may answer the upload only once it has written its flash: minutes of silence, no
    // total.
    {std::chrono::seconds(10), std::chrono::minutes(15), std::chrono::milliseconds(0), 0},
    std::chrono::seconds(30),
    std::chrono::minutes(10),
    // As long as the upload's own allowance for a device that answers only once it has flashed.
    std::chrono::minutes(15),
    std::chrono::seconds(5),
};

// The limits in force: kEngineLimits unless a test put others in place.
EngineLimits engineLimits();

// Test seam: puts other limits in force while it lives, then the previous ones again. Set it up
// before the engine's threads start.
class ScopedEngineLimits {
public:
    explicit ScopedEngineLimits(const EngineLimits& limits);
    ~ScopedEngineLimits();
    ScopedEngineLimits(const ScopedEngineLimits&) = delete;
    ScopedEngineLimits& operator=(const ScopedEngineLimits&) = delete;

private:
    EngineLimits previous_;
};

// The parse stack of every JSON document the engine reads.
inline constexpr size_t kParseStackBytes = 1024;

// A status query's path is this followed by the selector, unchanged (the device evaluates it).
inline constexpr const char* kStatusPath = "/API/get_device_status:";

// The "state" of the device's update-state object.
enum class DeviceUpdateState : int {
    None = 0, // names no phase, like every value not listed
    Uploading = 1,
    Updating = 2,
    Failed = 3,
    Done = 4,
    ResizingPartitions = 5,
};

// A command on the device's port 8080 ("reboot", "upload", "get_fwupdate_state"), without a
// scheme.
std::string deviceCommandUrl(const std::string& location, const char* command);

// How a command sent with Core::sendCommand fared; both 0 when nothing was sent.
struct CommandReply {
    int transferCode = 0; // the transfer library's result; 0: the device answered
    long httpCode = 0;
};

// The "data" of a device reply whose "error" is the string "Success"; nullptr otherwise. The
// member test logs a root that is not an object.
const json::Value* unwrapEnvelope(const json::Value& root);

// Result of an update-state query: the HTTP status and the state object when one came.
struct UpdateStateReply {
    long httpCode = 0;
    const json::Value* state = nullptr;
};

// The status query for "$._firmware_update.state", and the fallback query on port 8080; each is
// abandoned once abandon returns true.
UpdateStateReply queryUpdateState(json::Document& document, const char* location,
                                  const std::string& credential,
                                  const std::function<bool()>& abandon = {});
UpdateStateReply queryFallbackUpdateState(json::Document& document, const char* location,
                                          const std::string& credential,
                                          const std::function<bool()>& abandon = {});

// How the multipart firmware upload went: the transfer's result code (0: the device answered)
// and, when it answered, the HTTP status of its answer. Only a 2xx answer says that the device
// took the body.
struct UploadResult {
    int code = 0;
    long httpCode = 0;

    bool taken() const { return code == 0 && httpCode >= 200 && httpCode < 300; }
};

// The upload is aborted, with the transfer library's code for that, once abandon returns true.
// bodyBegun, when given, is set once the first bytes of the body have gone out.
UploadResult uploadFirmware(const char* location, const std::string& packagePath,
                            const std::function<bool()>& abandon = {},
                            std::atomic<bool>* bodyBegun = nullptr);

// A GET over http or https with the engine helpers' credential, user agent and keep-alive,
// bounded by limits, and abandoned once abandon returns true.
std::unique_ptr<zrcurl::response> getWithLimits(const char* url, const std::string& credential,
                                                const TransferLimits& limits,
                                                const std::function<bool()>& abandon = {});

} // namespace zr::portal
