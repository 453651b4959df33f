#pragma once

#include "core/Core.h"
#include "support/JsonFwd.h"

#include <memory>
#include <mutex>
#include <thread>

namespace zr::portal {

struct Core::SyncState {
    std::recursive_mutex mutex; // the sync lock: guards pendingSyncs and thread
    int pendingSyncs = 0;
    std::unique_ptr<std::thread> thread;
    std::mutex passMutex; // one pass at a time, whichever thread runs it
    std::shared_ptr<json::Document> publishConf;
};

} // namespace zr::portal
