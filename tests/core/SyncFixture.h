#pragma once

// What the sync and status-file tests share: an engine whose publish location is a test URL,
// reading the sync notifications of a recorder, and publish-configuration texts.

#include "core/Core.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeProxy.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fixtures {

constexpr const char* kContactError = "Failed to contact Velmora Technologies Server";
constexpr const char* kInvalidReply = "Velmora Technologies Server invalid reply";

// The error text of the last sync notification, or "(none)".
inline std::string lastSyncError(const EngineRecorder& recorder) {
    const std::vector<std::string> errors = recorder.syncErrors();
    return errors.empty() ? "(none)" : errors.back();
}

inline size_t syncsStarted(const EngineRecorder& recorder) {
    return recorder.count(EngineRecorder::Kind::SyncStarted);
}

inline bool waitSyncsFinished(const EngineRecorder& recorder, size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return recorder.waitFor(
        [&] { return recorder.count(EngineRecorder::Kind::SyncFinished) >= count; }, limit);
}

// An engine (data folder under the current HOME) that fetches its publish configuration from
// publishFile and reports to listener.
inline std::unique_ptr<zr::portal::Core> makeEngine(const std::string& publishFile,
                                                    zr::portal::Core::Listener& listener) {
    auto core = std::make_unique<zr::portal::Core>();
    auto* proxy = new FakeProxy;
    proxy->set(zr::portal::setting::kPublishFile, publishFile);
    core->setProxy(proxy);
    core->addListener(&listener);
    return core;
}

// A product entry with a package; extra is appended to its members (",\"KEY\":...").
inline std::string entry(const std::string& id, const std::string& version,
                         const std::string& extra = "") {
    return R"({"ID":")" + id + R"(","IV":")" + version +
           R"(","IF":"pkg.bin","LK":"http://127.0.0.1:9/pkg.bin")" + extra + "}";
}

inline std::string publishConf(const std::vector<std::string>& entries,
                               const std::string& generations = "") {
    std::string text = R"({"products":[)";
    for (size_t i = 0; i < entries.size(); ++i) {
        text += (i ? "," : "") + entries[i];
    }
    text += "]";
    if (!generations.empty()) {
        text += R"(,"firmware_generations":)" + generations;
    }
    return text + "}";
}

} // namespace fixtures
