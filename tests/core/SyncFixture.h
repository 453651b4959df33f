#pragma once

// What the sync and status-file tests share: an engine whose publish location is a test URL,
// a listener that records sync notifications, and publish-configuration texts.

#include "core/Core.h"
#include "fixtures/FakeProxy.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace synctest {

constexpr const char* kContactError = "Failed to contact Velmora Technologies Server";
constexpr const char* kInvalidReply = "Velmora Technologies Server invalid reply";

class SyncListener : public zr::portal::Core::Listener {
public:
    void syncStarted(zr::portal::Core*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++started_;
    }
    void syncFinished(zr::portal::Core*, const std::string& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(error);
        changed_.notify_all();
    }
    int started() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::string lastError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_.empty() ? "(none)" : errors_.back();
    }
    size_t finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_.size();
    }
    bool waitFinished(size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return errors_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int started_ = 0;
    std::vector<std::string> errors_;
};

// An engine (data folder under the current HOME) that fetches its publish configuration from
// publishFile and reports to listener.
inline std::unique_ptr<zr::portal::Core> makeEngine(const std::string& publishFile,
                                                    SyncListener& listener) {
    auto core = std::make_unique<zr::portal::Core>();
    auto* proxy = new fixtures::FakeProxy;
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

} // namespace synctest
