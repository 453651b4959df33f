#pragma once

#include "core/Core.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace zr::portal {

struct Core::IpcState {
    std::mutex writeMutex; // rewrites of the status file never interleave
    std::unique_ptr<std::thread> watchThread;
    std::atomic<bool> stopWatch{false};
};

} // namespace zr::portal
