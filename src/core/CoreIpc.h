#pragma once

#include "core/Core.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace zr::portal {

struct Core::IpcState {
    // Rewrites of the status file never interleave, and an older snapshot never replaces a
    // newer one. Innermost: no other lock is taken while it is held.
    std::mutex writeMutex;
    uint64_t lastWritten = 0;           // guarded by writeMutex
    std::atomic<uint64_t> snapshots{0}; // counted under the products lock

    std::mutex watchMutex; // guards watchThread; the watch loop sleeps on wake
    std::condition_variable wake;
    std::unique_ptr<std::thread> watchThread;
    std::atomic<bool> stopWatch{false};

    // The watch thread: reads the status file every kWatchPeriod until stopWatch is set.
    static void watchLoop(Core& core);
};

} // namespace zr::portal
