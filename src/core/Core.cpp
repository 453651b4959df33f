#include "core/Core.h"

#include "CoreIpc.h"
#include "CorePrivate.h"
#include "CoreSync.h"
#include "DeviceProtocol.h"
#include "PackageDigests.h"
#include "PackageWriter.h"
#include "RebootWatch.h"
#include "support/Log.h"
#include "support/Md5.h"

#include <curl/curl.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace fs = boost::filesystem;

namespace zr::portal {

namespace {
constexpr long kMaxDownloadAge = 604800; // seconds
// The final write-out and rename of a complete package, which a slow network home may take a
// while over.
constexpr std::chrono::minutes kCommitAllowance(10);

// The longest a live download leaves its partial file unwritten: until its connection is made and
// the first data comes, then between two pieces of data (libcurl gives up a stalled transfer),
// then while the complete file is written out and renamed. Without a stall limit or a total,
// nothing but the age limit bounds it.
std::chrono::seconds longestUnwrittenDownload() {
    using namespace std::chrono;
    const TransferLimits limits = engineLimits().download;
    milliseconds quiet = limits.stall.count() > 0 ? limits.connect + limits.stall : limits.total;
    if (limits.total.count() > 0) {
        quiet = std::min(quiet, limits.total);
    }
    if (quiet.count() <= 0) {
        return seconds(kMaxDownloadAge);
    }
    return duration_cast<seconds>(quiet) + kCommitAllowance;
}

// Removes entries of folder whose last write is more than kMaxDownloadAge seconds old, and the
// unfinished downloads of processes that died.
void ageFolder(const fs::path& folder) {
    boost::system::error_code ec;
    const time_t now = time(nullptr);
    const std::chrono::seconds unwrittenFor = longestUnwrittenDownload();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code entryError;
        const time_t written = fs::last_write_time(it->path(), entryError);
        if (!entryError && now - written > kMaxDownloadAge) {
            fs::remove(it->path(), entryError);
        } else if (PackageWriter::isPartialName(it->path().filename().string())) {
            PackageWriter::removeIfAbandoned(it->path().string(), unwrittenFor);
        }
    }
}
} // namespace

struct Core::Notification {
    bool added;
    ProductPtr product;
};

Core::Core()
    : sync_(std::make_unique<SyncState>()), ipc_(std::make_unique<IpcState>()),
      packageDigests_(std::make_unique<PackageDigests>(wholeFileMd5)),
      rebootWatch_(std::make_unique<RebootWatch>([this] { sync(); })),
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

std::string Core::folder() const {
    std::lock_guard<std::mutex> lock(folderMutex_);
    return dataFolder_;
}

bool Core::ensureDownloadFolders() {
    const char* home = getenv("HOME");
    const std::string base =
        std::string(home ? home : "") + "/Library/Application Support/REDazera";
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        dataFolder_ = base;
    }
    // Missing parents are made only below an existing HOME that is not the filesystem root.
    boost::system::error_code ec;
    const bool homeUsable = home && *home && fs::is_directory(home, ec) &&
                            fs::canonical(home, ec) != fs::path("/") && !ec;
    const fs::path folders[] = {base, base + "/Firmware", base + "/Software"};
    bool ok = homeUsable;
    for (const fs::path& folder : folders) {
        if (!ok) {
            break;
        }
        if (!fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            ok = !ec && fs::is_directory(folder, ec);
        }
    }
    if (!ok) {
        ZR_LOG(zr::log::Error, "Failed to create required download directories\n");
        return false;
    }
    ageFolder(folders[1]);
    ageFolder(folders[2]);
    return true;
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
    if (known) {
        known->addInstances(1);
    } else {
        auto product = std::make_shared<Product>(type, name, location, version);
        if (location && *location) {
            runIdentityStep(product);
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
    if (added) {
        ZR_LOG(zr::log::Info, "Product added: (%s, %s, %s, %s)\n", type, name,
               location ? location : "", version.toString().c_str());
    }
    if (type == id::KESTAR_FIRMWARE) {
        addProduct(id::KESTAR_REMOTE_CONTROLLER, id::KESTAR_REMOTE_CONTROLLER_NAME, "", Version());
    } else if (type == id::ZR26_FIRMWARE) {
        addProduct(id::ZR26_TOOLKIT_CONTROLLER, id::ZR26_TOOLKIT_NAME, "", Version());
    }
    return true;
}

void Core::removeProduct(const char* name) {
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
    for (const std::string& name : names) {
        removeProduct(name.c_str());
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

std::string Core::localPath(ProductPtr product, bool withFile) {
    return product ? product->packagePath(folder(), withFile) : std::string();
}

bool Core::verifyMd5(ProductPtr product) {
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record || record->md5Accepted(std::nullopt)) {
        return true;
    }
    if (!product->updateAvailable()) {
        return true;
    }
    const std::string path = localPath(product, true);
    const std::optional<FileIdentity> file = path.empty() ? std::nullopt : zr::fileIdentity(path);
    if (record->md5Accepted(file)) {
        return true;
    }
    // Downloaded here, or read for an earlier record: answered without reading it.
    if (const std::optional<std::string> known =
            file ? packageDigests_->known(path, *file) : std::nullopt) {
        if (*known != record->md5) {
            return false;
        }
        record->markMd5Verified(*file);
        return true;
    }
    setProductStatus(product, Product::VerifyingMd5);
    if (path.empty()) {
        return false;
    }
    const PackageDigests::Hashed hashed = packageDigests_->hash(path);
    if (hashed.md5 != record->md5) {
        return false;
    }
    // A file changed while it was read keeps no mark.
    if (hashed.identity) {
        record->markMd5Verified(*hashed.identity);
    }
    return true;
}

bool Core::isDownloaded(ProductPtr product) {
    const std::string path = localPath(product, true);
    boost::system::error_code ec;
    return !path.empty() && fs::exists(path, ec) && !product->isStatus(Product::Downloading) &&
           verifyMd5(product);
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
