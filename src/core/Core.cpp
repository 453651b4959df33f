#include "core/Core.h"

#include "CoreIpc.h"
#include "CorePrivate.h"
#include "CoreSync.h"
#include "PackageDigests.h"
#include "RebootWatch.h"
#include "support/Log.h"
#include "support/Md5.h"

#include <curl/curl.h>

#include <algorithm>

namespace zr::portal {

struct Core::Notification {
    bool added;
    ProductPtr product;
};

Core::Core()
    : sync_(std::make_unique<SyncState>()), ipc_(std::make_unique<IpcState>()),
      packageDigests_(std::make_unique<PackageDigests>(wholeFileMd5)),
      rebootWatch_(std::make_unique<RebootWatch>(
          [this](const std::string& address) { rebootWaitRanOut(address); })),
      downloadQueue_(std::make_unique<DownloadProcess>(this)),
      updateQueue_(std::make_unique<UpdateProcess>(this)) {
    // Paired with the destructor's cleanup; done here, before any engine thread starts, because
    // the implicit initialisation of the first transfer is not safe on several threads.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    ensureDownloadFolders();
}

Core::~Core() {
    stop();
    rebootWatch_->stop(); // it asks for passes
    stopIpcWatchThread();
    joinSyncThread();
    downloadQueue_->stop();
    updateQueue_->stop();
    curl_global_cleanup();
}

void Core::stop() {
    // The first call counts: the upload's grace runs from there.
    std::chrono::steady_clock::rep running = 0;
    stoppingSince_.compare_exchange_strong(
        running, std::chrono::steady_clock::now().time_since_epoch().count());
}

void Core::setProxy(IProxy* proxy) {
    std::shared_ptr<IProxy> replaced;
    std::lock_guard<std::mutex> lock(proxyMutex_);
    replaced = std::move(platformProxy_);
    platformProxy_.reset(proxy);
}

IProxy* Core::proxy() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return platformProxy_.get();
}

std::shared_ptr<IProxy> Core::proxyRef() const {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    return platformProxy_;
}

std::string Core::credential() const {
    std::shared_ptr<IProxy> settings = proxyRef();
    return settings ? settings->getString(setting::kHttpCredential, std::string()) : std::string();
}

void Core::addListener(Listener* listener) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) {
        listeners_.push_back(listener);
    }
}

void Core::removeListener(Listener* listener) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void Core::deliverNotifications() {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    for (;;) {
        std::unique_ptr<Notification> next;
        {
            std::lock_guard<std::mutex> queueLock(notificationsMutex_);
            if (notifications_.empty()) {
                return;
            }
            next = std::move(notifications_.front());
            notifications_.pop_front();
        }
        // A listener registering during this delivery is not told about this product.
        notifyListeners([&](Listener* listener) {
            if (next->added) {
                listener->productAdded(this, next->product);
            } else {
                listener->productRemoved(this, next->product);
            }
        });
    }
}

bool Core::addProduct(const char* type, const char* name, const char* location,
                      const Version& version) {
    std::shared_ptr<IProxy> settings = proxyRef();
    if (settings && settings->getInt(setting::kDisableThis, 0) != 0) {
        return false;
    }
    // A known name is only counted; a new device is asked for its identity without the lock,
    // so a device that never answers keeps nobody out of the registry.
    ProductPtr known = findProduct(name);
    bool added = false;
    ProductPtr back;
    if (known) {
        known->addInstances(1);
        // Its removal waits for a queue that holds it or its companion: a device found again
        // meanwhile is back from its reboot all the same.
        if (location && *location && known->isFirmware() && known->location() == location &&
            noteFound(location, name)) {
            back = known;
        }
    } else {
        auto product = std::make_shared<Product>(type, name, location, version);
        if (location && *location) {
            runIdentityStep(product);
            // Before anyone can see it.
            noteFound(location, name);
        }
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        if (ProductPtr raced = findProduct(name)) {
            raced->addInstances(1);
        } else {
            products_.push_back(product);
            std::lock_guard<std::mutex> queueLock(notificationsMutex_);
            notifications_.push_back(std::make_unique<Notification>(Notification{true, product}));
            added = true;
        }
    }
    deliverNotifications();
    if (back) {
        // No product is added, so nothing else has it evaluated: it shows what it runs now,
        // except where a queue still decides by what it ran before.
        {
            auto downloadLock = downloadQueue_->lock();
            auto updateLock = updateQueue_->lock();
            for (const ProductPtr& shown : {back, back->dante()}) {
                if (shown && !isAtWork(*this, shown)) {
                    shown->setVersion(version);
                }
            }
        }
        reevaluate(productsAt(location));
    }
    if (added) {
        ZR_LOG(zr::log::Info, "Product added: (%s, %s, %s, %s)\n", type, name,
               location ? location : "", version.toString().c_str());
        // Still announced from before its reboot, as after a Refresh: it shows the reboot too.
        if (ProductPtr product = findProduct(name); isDeviceRebooting(product)) {
            reevaluate({product});
        }
    }
    if (type == id::KESTAR_FIRMWARE) {
        addProduct(id::KESTAR_REMOTE_CONTROLLER, id::KESTAR_REMOTE_CONTROLLER_NAME, "", Version());
    } else if (type == id::ZR26_FIRMWARE) {
        addProduct(id::ZR26_TOOLKIT_CONTROLLER, id::ZR26_TOOLKIT_NAME, "", Version());
    }
    return true;
}

void Core::removeProduct(const char* name) {
    removeRegistered(name, Loss{});
}

void Core::removeUnanswered(const char* name, std::chrono::steady_clock::time_point askedAt) {
    removeRegistered(name, Loss{askedAt});
}

void Core::removeRegistered(const char* name, std::optional<Loss> lost) {
    if (lost && name) {
        // The first half of a rebooting device's return, however long its product stays queued,
        // and also once its removal is complete.
        if (ProductPtr product = findProduct(name)) {
            if (product->isFirmware()) {
                rebootWatch_->lost(product->location(), lost->unanswered);
            }
        } else {
            rebootWatch_->lostNamed(name, lost->unanswered);
        }
    }
    ProductPtr removed;
    {
        auto downloadLock = downloadQueue_->lock();
        auto updateLock = updateQueue_->lock();
        auto queued = [this](const char* queuedName) {
            ProductPtr found = downloadQueue_->find(queuedName);
            return found ? found : updateQueue_->find(queuedName);
        };
        ProductPtr busy = queued(name);
        if (!busy) {
            ProductPtr product = findProduct(name);
            ProductPtr companion = product ? product->dante() : nullptr;
            if (companion && queued(companion->name())) {
                busy = product;
            }
        }
        if (busy) {
            // The queue that holds it completes the removal once it is done with it.
            busy->addInstances(-1);
            return;
        }
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        auto it = std::find_if(products_.begin(), products_.end(),
                               [name](const ProductPtr& p) { return sameName(p, name); });
        if (it == products_.end()) {
            return;
        }
        removed = *it;
        products_.erase(it);
        std::lock_guard<std::mutex> queueLock(notificationsMutex_);
        notifications_.push_back(std::make_unique<Notification>(Notification{false, removed}));
    }
    deliverNotifications();
    ZR_LOG(zr::log::Info, "Product removed: (%s)\n", name);
}

void Core::removeFirmwareProducts() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        for (const ProductPtr& product : products_) {
            if (product->isFirmware()) {
                names.emplace_back(product->name());
            }
        }
    }
    // Discovery starts again: the devices are not lost, and one that reboots stays rebooting.
    for (const std::string& name : names) {
        removeRegistered(name.c_str(), std::nullopt);
    }
}

void Core::forEachProduct(const std::function<bool(ProductPtr)>& callback) {
    // The walk goes over a copy: a callback that changes a state notifies the listeners, and
    // holding the products lock then would deadlock against a listener that looks a product up.
    std::vector<ProductPtr> snapshot;
    {
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        snapshot = products_;
    }
    for (const ProductPtr& product : snapshot) {
        if (!callback(product)) {
            break;
        }
    }
}

ProductPtr Core::findProduct(const char* name) {
    if (!name) {
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    for (const ProductPtr& product : products_) {
        if (sameName(product, name)) {
            return product;
        }
    }
    for (const ProductPtr& product : products_) {
        ProductPtr companion = product->dante();
        if (sameName(companion, name)) {
            return companion;
        }
    }
    return nullptr;
}

ProductPtr Core::findProductByType(const char* type) {
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    for (const ProductPtr& product : products_) {
        if (product->type() == type) {
            return product;
        }
    }
    return nullptr;
}

int Core::evaluatedState(const ProductPtr& product) {
    if (isDeviceRebooting(product)) {
        return Product::DeviceRebooting;
    }
    if (!product->cloud()) {
        return Product::NoCloudInformation;
    }
    if (product->updateAvailable()) {
        return isDownloaded(product) ? Product::ReadyToUpdate : Product::ReadyToDownload;
    }
    return Product::UpToDate;
}

void Core::setProductStatus(ProductPtr product, int state) {
    if (!product) {
        return;
    }
    if (state == Product::Evaluate) {
        state = evaluatedState(product);
    }
    if (product->isStatus(state)) {
        return;
    }
    {
        // The change and its notification as one step, so that a listener that reads the state
        // reads the one it is told of, never one that a change on another thread put in its place.
        std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
        if (product->exchangeStatus(state) == state) {
            return;
        }
        ZR_LOG(zr::log::Info, "Product Status Changed %s(%s):%s\n", product->type(),
               product->name(), product->stateText().c_str());
        notifyListeners([&](Listener* l) { l->productStatusChanged(this, product->name()); });
    }
    const int now = product->status();
    if (now >= Product::UpToDate && now <= Product::NoCloudInformation) {
        writeIpcFile();
    }
}

namespace {
Core* g_instance = nullptr;
}

Core* Core::instance() {
    if (!g_instance) {
        g_instance = new Core();
    }
    return g_instance;
}

void Core::destroyInstance() {
    delete g_instance;
    g_instance = nullptr;
}

void Core::PeriodicFirmware::add(const char* type, const char* name, const char* location,
                                 const Version& version) {
    if (ProductPtr known = core->findProduct(name)) {
        known->addInstances(1);
    } else if (core->addProduct(type, name, location, version)) {
        if (ProductPtr added = core->findProduct(name)) {
            added->addInstances(1);
            productAdded = true;
        }
    }
}

Core::PeriodicFirmware::~PeriodicFirmware() {
    std::vector<std::string> gone;
    core->forEachProduct([&gone](ProductPtr product) {
        if (product->isFirmware() && product->addInstances(-1) <= 0) {
            gone.emplace_back(product->name());
        }
        return true;
    });
    for (const std::string& name : gone) {
        core->removeProduct(name.c_str());
    }
}

bool Core::isQueueUpdatable(ProductPtr product) {
    bool uploadable = false;
    return product && (!product->isFirmware(&uploadable) || uploadable);
}

void Core::countUpdates(int& firmware, int& software, int& total) {
    firmware = 0;
    software = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        // One product per device, the one of the mode it runs: the mode it does not run always
        // counts as outdated.
        for (const ProductPtr& product : products_) {
            const ProductPtr companion = product->dante();
            const ProductPtr& running = companion && companion->isActive() ? companion : product;
            if (running->updateAvailable()) {
                ++(running->isSoftware() ? software : firmware);
            }
        }
    }
    total = firmware + software;
}

bool Core::allHaveCloud() {
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    return std::all_of(products_.begin(), products_.end(),
                       [](const ProductPtr& product) { return product->cloud() != nullptr; });
}

bool Core::anyUpdateAvailable() {
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    return std::any_of(products_.begin(), products_.end(),
                       [](const ProductPtr& product) { return product->updateAvailable(); });
}

bool Core::updateAvailable(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    ProductPtr product = findProduct(name);
    if (!product) {
        return false;
    }
    if (product->updateAvailable()) {
        return true;
    }
    if (product->type() == id::KESTAR_FIRMWARE) {
        return updateAvailable(id::KESTAR_REMOTE_CONTROLLER_NAME);
    }
    if (product->type() == id::ZR26_FIRMWARE) {
        return updateAvailable(id::ZR26_TOOLKIT_NAME);
    }
    return false;
}

bool Core::hasPendingDownloads() const {
    return downloadQueue_->size() > 0;
}

bool Core::hasPendingUpdates() const {
    return updateQueue_->size() > 0;
}

} // namespace zr::portal
