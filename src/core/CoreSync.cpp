#include "core/Core.h"

#include "CorePrivate.h"
#include "CoreSync.h"
#include "DeviceProtocol.h"
#include "FileReplace.h"
#include "FirmwareGenerations.h"
#include "core/PublishEntry.h"
#include "platform/FileRead.h"
#include "support/Json.h"
#include "support/Log.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

namespace zr::portal {

namespace {
constexpr const char* kPublicLocation =
    "https://" REDAZERA_PUBLIC_SERVER "/download/ZERerazed/public/varaPublishConf.json";
constexpr const char* kBetaLocation =
    "https://" REDAZERA_BETA_SERVER "/download/ZERerazed/trunk/packages/varaPublishConf.json";
constexpr const char* kCacheName = "/varaPublishConf.json";
constexpr const char* kContactError = "Failed to contact Velmora Technologies Server";
constexpr const char* kInvalidReply = "Velmora Technologies Server invalid reply";

// The document when text holds a usable publish configuration, else null.
std::shared_ptr<json::Document> parsePublishConf(const std::string& text) {
    auto document = std::make_shared<json::Document>(nullptr, kParseStackBytes);
    json::parse(*document, text);
    if (document->IsNull() || !json::hasMember(*document, "products")) {
        return nullptr;
    }
    return document;
}

// The server's reply when it is usable; otherwise null, and error says why.
std::shared_ptr<json::Document> fetchPublishConf(Core& core, std::string& error) {
    const std::string location = core.publishConfLocation(false);
    ZR_LOG(zr::log::Info, "Sync: Querying[%s] Velmora Technologies server...\n", location.c_str());
    // Quitting waits for the pass: a slow server must not hold it up.
    std::unique_ptr<zrcurl::response> reply =
        getWithLimits(location.c_str(), core.credential(), engineLimits().publishConf,
                      [&core] { return core.isStopping(); });
    const long status = reply ? reply->http_code : 0;
    if (status != 200) {
        ZR_LOG(zr::log::Info, "Failed(%d)\n", static_cast<int>(status));
        error = kContactError;
        return nullptr;
    }
    ZR_LOG(zr::log::Info, "Success\n");
    std::shared_ptr<json::Document> document = parsePublishConf(reply->body);
    if (!document) {
        error = kInvalidReply;
    }
    return document;
}

bool hasType(const ProductPtr& product, const std::string& id) {
    return product && id == product->type();
}

// A device that must pass through an intermediate firmware gets that package in place of the
// released one; the released version stays what the product shows.
void applyIntermediate(const Product& target, Product::Cloud& record,
                       FirmwareGenerations& generations, std::string& note) {
    const uint32_t installed = static_cast<uint32_t>(target.version().getGeneration());
    if (installed >= static_cast<uint32_t>(record.version.getGeneration())) {
        return;
    }
    const Product::Cloud* step = generations.firstAbove(target, installed);
    if (step && step->version != record.version) {
        record.packageFile = step->packageFile;
        record.link = step->link;
        record.md5 = step->md5;
        note = "Note: The released firmware version " + record.version.toString() +
               " will be downloaded and installed after the required intermediate versions. "
               "Next required version is: " +
               step->version.toString() + ".";
    }
}

void applyEntry(Core& core, const ProductPtr& target, const json::Value& entry,
                FirmwareGenerations& generations) {
    std::shared_ptr<Product::Cloud> record = cloudFromEntry(*target, entry);
    std::string note;
    applyIntermediate(*target, *record, generations, note);
    {
        // Another record would change what is downloaded or uploaded. Whoever queues a product
        // along with a record of its own holds both locks too, so it comes wholly before or
        // after this decision.
        auto downloadLock = core.downloadQueue().lock();
        auto updateLock = core.updateQueue().lock();
        if (isAtWork(core, target)) {
            return;
        }
        // Other threads read the record as soon as it is published: it is complete by now.
        target->setCloud(std::move(record));
        if (!note.empty()) {
            target->setNote(note);
        }
    }
    core.logProduct(*target);
}

void applyPublishConf(Core& core, const std::vector<ProductPtr>& snapshot,
                      const json::Value& root) {
    for (const ProductPtr& product : snapshot) {
        if (product->isSoftware()) {
            product->locateInstalled();
        }
    }
    FirmwareGenerations generations(root);
    const json::Value& entries = json::member(root, "products");
    const size_t count = json::arraySize(entries);
    for (size_t i = 0; i < count; ++i) {
        const json::Value& entry = json::at(entries, i);
        if (json::hasMember(entry, "OS") &&
            json::getString(json::member(entry, "OS")).value_or(std::string()) != "MacOs") {
            continue;
        }
        std::optional<std::string> id = json::getString(json::member(entry, "ID"));
        if (!id) {
            continue;
        }
        for (const ProductPtr& product : snapshot) {
            ProductPtr target = product;
            if (!hasType(target, *id)) {
                target = product->dante();
                if (!hasType(target, *id)) {
                    continue;
                }
            }
            applyEntry(core, target, entry, generations);
        }
    }
}

} // namespace

void Core::reevaluate(const std::vector<ProductPtr>& snapshot, const ProductPtr& except) {
    for (const ProductPtr& product : snapshot) {
        for (const ProductPtr& target : {product, product->dante()}) {
            if (!target || target == except || isAtWork(*this, target)) {
                continue;
            }
            // A rebooting device may still answer with its old version for a while: whichever
            // product shows it stays in "Device Rebooting", package unread.
            if (!isDeviceRebooting(target)) {
                verifyMd5(target);
            }
            const int state = evaluatedState(target);
            // Stored only while it is still idle: a request stores its state with its push under
            // the queue's lock, so it comes wholly before this decision or after it.
            auto downloadLock = downloadQueue_->lock();
            auto updateLock = updateQueue_->lock();
            if (!isAtWork(*this, target)) {
                setProductStatus(target, state);
            }
        }
    }
}

void Core::sync() {
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(sync_->mutex);
        if (sync_->running) {
            // The pass thread serves it: this pass again if it has not counted yet, else a new
            // pass with a new snapshot once this one ends. A pass run by the status-file reader
            // may have taken the count below zero.
            sync_->pendingSyncs = std::max(sync_->pendingSyncs, 0) + 1;
            return;
        }
        ended = std::move(sync_->thread);
        sync_->pendingSyncs = 1;
        sync_->running = true;
        sync_->thread = std::make_unique<std::thread>([this] {
            for (;;) {
                doSync();
                std::lock_guard<std::recursive_mutex> lock(sync_->mutex);
                if (sync_->pendingSyncs <= 0) {
                    sync_->running = false;
                    return;
                }
            }
        });
    }
    // That thread has left its loop already; nothing is left for it to do but end.
    if (ended) {
        ended->join();
    }
}

void Core::joinSyncThread() {
    for (;;) {
        std::unique_ptr<std::thread> thread;
        {
            std::lock_guard<std::recursive_mutex> lock(sync_->mutex);
            thread = std::move(sync_->thread);
        }
        if (!thread) {
            return;
        }
        thread->join();
    }
}

bool Core::doSync() {
    std::lock_guard<std::recursive_mutex> pass(sync_->passMutex);
    // Gives up one request; true when more are waiting, which this thread then serves.
    auto moreRequested = [this] {
        std::lock_guard<std::recursive_mutex> lock(sync_->mutex);
        return --sync_->pendingSyncs >= 1;
    };
    for (;;) {
        std::string error;
        if (forceRefetch_.exchange(false)) {
            sync_->publishConf.reset();
        }
        if (!sync_->publishConf) {
            notifyListeners([this](Listener* listener) { listener->syncStarted(this); });
            if (std::shared_ptr<json::Document> reply = fetchPublishConf(*this, error)) {
                sync_->publishConf = std::move(reply);
                usingLocalFile_.store(false);
                savePublishCache();
            }
        } else {
            ZR_LOG(zr::log::Info, "Sync: Using cache...\n");
            if (usingLocalFile_.load()) {
                error = kContactError;
            }
        }
        if (!sync_->publishConf && loadPublishCache()) {
            usingLocalFile_.store(true);
            ZR_LOG(zr::log::Info, "Sync: Using local file %s\n", publishConfLocation(true).c_str());
        }
        if (!sync_->publishConf) {
            notifySyncFinished(error);
            ZR_LOG(zr::log::Info, "Sync failed: No publish file found\n");
            if (moreRequested()) {
                continue;
            }
            return false;
        }

        std::vector<ProductPtr> snapshot;
        {
            std::lock_guard<std::recursive_mutex> lock(productsMutex_);
            snapshot = products_;
        }
        if (moreRequested()) {
            continue;
        }
        std::shared_ptr<const json::Document> conf = sync_->publishConf;
        applyPublishConf(*this, snapshot, *conf);
        lastSyncTime_.store(time(nullptr));
        reevaluate(snapshot);
        notifySyncFinished(error);
        ZR_LOG(zr::log::Info, "Sync finished\n");
        return true;
    }
}

std::string Core::publishConfLocation(bool cache) {
    if (cache) {
        return folder() + kCacheName;
    }
    std::shared_ptr<IProxy> settings = proxyRef();
    std::string location = kBetaLocation;
    bool threeNumbers = false;
    if (settings) {
        const std::string file = settings->getString(setting::kPublishFile, std::string());
        if (!file.empty()) {
            location = file;
        } else if (settings->getInt(setting::kPublishLevel, 0) != 1) {
            location = kPublicLocation;
            threeNumbers = true;
        }
    }
    Version::ignoreBuild.store(threeNumbers);
    return location;
}

bool Core::savePublishCache() {
    std::lock_guard<std::recursive_mutex> pass(sync_->passMutex);
    if (!sync_->publishConf) {
        return false;
    }
    return replaceFile(publishConfLocation(true), json::write(*sync_->publishConf));
}

bool Core::loadPublishCache() {
    std::lock_guard<std::recursive_mutex> pass(sync_->passMutex);
    // Read on the pass thread, where nothing would catch an exception. It stands for a reply, and
    // is held in memory as one: larger than any reply taken, it is none.
    const std::optional<std::string> text =
        platform::readWholeFile(publishConfLocation(true), engineLimits().publishConf.replyBytes);
    if (!text) {
        return false;
    }
    sync_->publishConf = parsePublishConf(*text);
    return sync_->publishConf != nullptr;
}

void Core::notifySyncFinished(const std::string& error) {
    notifyListeners([&](Listener* listener) { listener->syncFinished(this, error); });
}

void Core::logProduct(const Product& product) {
    Product::CloudPtr record = product.cloud();
    if (!record) {
        return;
    }
    ZR_LOG(zr::log::Info, "Product(%s %s %s), Cloud(%s)\n", product.type(), product.name(),
           product.version().toString().c_str(), record->version.toString().c_str());
}

} // namespace zr::portal
