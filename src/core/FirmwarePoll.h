#pragma once

// What the update worker and the firmware poll thread of one attempt share: the poll's pause,
// which the worker cuts short once the upload returned, and what the attempt has learned of its
// upload.

#include "DeviceProtocol.h"
#include "core/Core.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zr::portal {

struct Core::UpdateProcess::PollPause {
    std::mutex mutex;
    std::condition_variable wake;

    // Waits up to duration unless stop is (or becomes) set; true when the wait ran its course.
    bool sleep(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_for(lock, duration, [&stop] { return stop.load(); });
    }

    // Sets stop and wakes a sleeper; under the mutex so a sleeper cannot miss it.
    void interrupt(std::atomic<bool>& stop) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop.store(true);
        }
        wake.notify_all();
    }
};

// Uploading, updating or resizing partitions: the device is at work on an upload.
inline bool isWorking(int state) {
    const auto reported = static_cast<DeviceUpdateState>(state);
    return reported == DeviceUpdateState::Uploading || reported == DeviceUpdateState::Updating ||
           reported == DeviceUpdateState::ResizingPartitions;
}

// A device keeps reporting how its last update ended, failed or done, until a new upload's body
// has reached it: an attempt is judged only by what it reports about this attempt's upload.
// Reports before the body began to go out are earlier work's, and so is an outcome before the
// device has shown this upload a working state, for as long as it has not answered the upload:
// until then the engine cannot tell whether the device holds the whole body.
struct Core::UpdateProcess::AttemptReports {
    std::atomic<bool> bodyBegun{false}; // set by the upload
    // The rest belongs to whichever thread looks at the device: the poll thread while it runs,
    // the worker before it starts and once it has ended.
    bool uploadAnswered = false; // with a 2xx: the device holds the body
    bool working = false;        // a working state of this upload was reported
    size_t reported = 0;         // reports about this upload

    void reset() {
        bodyBegun.store(false);
        uploadAnswered = false;
        working = false;
        reported = 0;
    }

    // Whether a report of state is about this upload; one that is counts, and a working state
    // is noted.
    bool isAboutThisUpload(int state) {
        const auto kind = static_cast<DeviceUpdateState>(state);
        const bool outcome = kind == DeviceUpdateState::Failed || kind == DeviceUpdateState::Done;
        const bool about = uploadAnswered || (bodyBegun.load() && (working || !outcome));
        if (about) {
            working = working || isWorking(state);
            ++reported;
        }
        return about;
    }
};

} // namespace zr::portal
