#pragma once

#include "core/Core.h"
#include "support/JsonFwd.h"

#include <memory>
#include <mutex>
#include <thread>

namespace zr::portal {

struct Core::SyncState {
    std::recursive_mutex mutex; // the sync lock: guards pendingSyncs, running and thread
    int pendingSyncs = 0;
    bool running = false; // the pass thread has not yet decided to end
    std::unique_ptr<std::thread> thread;
    // One pass at a time, whichever thread runs it. Taken before any other engine lock and
    // never while one is held.
    std::recursive_mutex passMutex;
    std::shared_ptr<json::Document> publishConf; // guarded by passMutex
};

} // namespace zr::portal
