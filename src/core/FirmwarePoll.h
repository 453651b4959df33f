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

// A device keeps reporting how its last update ended, failed or done, until a new upload's body
// has reached it: an attempt is judged only by what it reports about this attempt's upload.
// Reports before the body began to go out are earlier work's, and so is an outcome before the
// device has shown this upload a working state, for as long as it has not answered the upload:
// until then the engine cannot tell whether the device holds the whole body.
struct Core::UpdateProcess::AttemptReports {
    std::atomic<bool> bodyBegun{false}; // set by the upload
    // The rest belongs to whichever thread looks at the device: the poll thread while it runs,
    // the worker before it starts and once it has ended.
    bool uploadAnswered = false;
    bool working = false;      // a working state of this upload was reported
    bool lastSetAside = false; // the latest report was left to earlier work

    void reset() {
        bodyBegun.store(false);
        uploadAnswered = false;
        working = false;
        lastSetAside = false;
    }

    // Whether a report of state is about this upload; notes it either way.
    bool isAboutThisUpload(int state) {
        const auto reported = static_cast<DeviceUpdateState>(state);
        const bool outcome =
            reported == DeviceUpdateState::Failed || reported == DeviceUpdateState::Done;
        const bool about = uploadAnswered || (bodyBegun.load() && (working || !outcome));
        if (about &&
            (reported == DeviceUpdateState::Uploading || reported == DeviceUpdateState::Updating ||
             reported == DeviceUpdateState::ResizingPartitions)) {
            working = true;
        }
        lastSetAside = !about;
        return about;
    }
};

} // namespace zr::portal
