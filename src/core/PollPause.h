#pragma once

// The firmware poll thread's pause, which the update worker cuts short once the upload returned.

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

} // namespace zr::portal
