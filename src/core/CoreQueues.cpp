#include "core/Core.h"

#include "CorePrivate.h"
#include "CoreUpdate.h"
#include "support/Log.h"
#include "support/Paths.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = boost::filesystem;

namespace zr::portal {

namespace {

// Packages are large, so a download has no total time-out; it fails when it cannot connect or
// when it stalls (fewer than kStallBytes bytes a second for kStallSeconds).
constexpr long kConnectTimeoutSeconds = 15;
constexpr long kStallBytes = 1;
constexpr long kStallSeconds = 30;

bool sameName(const ProductPtr& product, const char* name) {
    return product && name && strcmp(product->name(), name) == 0;
}

// A product whose removal waited for the queues and that left them without being worked on
// (cancelled, or dropped with the rest) would otherwise stay registered for ever.
void completeDeferredRemoval(Core& core, const ProductPtr& product) {
    if (product && product->instances() <= 0) {
        core.removeProduct(product->name());
    }
}

// Links come from the network: plain and TLS HTTP only, verification left on.
void prepareTransfer(zrcurl::session& session, const char* url,
                     zrcurl::session::progress_callback progress) {
    session.set_progress(std::move(progress));
    session.setopt(CURLOPT_URL, url)
        .setopt(CURLOPT_PROTOCOLS_STR, "http,https")
        .setopt(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds)
        .setopt(CURLOPT_LOW_SPEED_LIMIT, kStallBytes)
        .setopt(CURLOPT_LOW_SPEED_TIME, kStallSeconds)
        .setopt(CURLOPT_NOPROGRESS, 0L)
        .setopt(CURLOPT_FAILONERROR, 1L)
        .setopt(CURLOPT_XFERINFOFUNCTION, &zrcurl::session::xferinfo)
        .setopt(CURLOPT_XFERINFODATA, &session);
    const std::string authority = paths::caBundleFile();
    session.setopt(CURLOPT_CAINFO, authority.c_str(), !authority.empty());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Queues

Core::DequeProcess::DequeProcess(Core* core, const char* name) : core(core) {
    snprintf(name_, sizeof name_, "%s", name ? name : "");
}

Core::DequeProcess::~DequeProcess() = default;

void Core::DequeProcess::push(ProductPtr product) {
    if (!product) {
        return;
    }
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (stopped_ || std::any_of(items_.begin(), items_.end(), [&](const ProductPtr& item) {
                return sameName(item, product->name());
            })) {
            return;
        }
        items_.push_back(std::move(product));
        if (worker_ && !workerEnding_) {
            return;
        }
        // A worker that found the queue empty no longer looks at it: start a new one and join
        // the old one once the lock is released, since it may still be on its way out.
        ended = std::move(worker_);
        workerEnding_ = false;
        worker_ = std::make_unique<std::thread>(&DequeProcess::workerLoop, this);
    }
    if (ended) {
        ended->join();
    }
}

bool Core::DequeProcess::remove(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto end = std::remove_if(items_.begin(), items_.end(), [name](const ProductPtr& item) {
        return sameName(item, name);
    });
    const bool removed = end != items_.end();
    items_.erase(end, items_.end());
    return removed;
}

ProductPtr Core::DequeProcess::find(const char* name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const ProductPtr& item : items_) {
        if (sameName(item, name)) {
            return item;
        }
    }
    return nullptr;
}

ProductPtr Core::DequeProcess::head() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return items_.empty() ? nullptr : items_.front();
}

void Core::DequeProcess::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    items_.clear();
}

std::vector<ProductPtr> Core::DequeProcess::takeWaiting() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ProductPtr> waiting;
    for (ProductPtr& item : items_) {
        if (item != current_) {
            waiting.push_back(std::move(item));
        }
    }
    items_.clear();
    return waiting;
}

size_t Core::DequeProcess::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return items_.size();
}

void Core::DequeProcess::stop() {
    std::unique_ptr<std::thread> worker;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        items_.clear();
        stopped_ = true;
        worker = std::move(worker_);
    }
    if (worker) {
        worker->join();
    }
}

void Core::DequeProcess::workerLoop() {
    for (;;) {
        ProductPtr product;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (items_.empty()) {
                // From here on this thread leaves the queue alone, so a push may join it.
                workerEnding_ = true;
                ZR_LOG(6, "The %s queue is empty. Thread will exit\n", name_);
                break;
            }
            product = items_.front();
            current_ = product;
            ZR_LOG(6, "Next in %s queue: %s %s\n", name_, product->type(), product->name());
        }
        process(product);
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // A cancel may have taken it out already; then the head is someone else's.
            if (!items_.empty() && items_.front() == product) {
                items_.pop_front();
            }
            current_.reset();
        }
        processed(product);
    }
    idle();
}

Core::DownloadProcess::~DownloadProcess() {
    stop();
}

int Core::DownloadProcess::process(ProductPtr product) {
    const int result = core->download(product->name());
    if (result == 0) {
        // The file is complete: "Downloading" would make the evaluation below take the package
        // for one still being written.
        if (product->isStatus(Product::Downloading)) {
            core->setProductStatus(product, Product::VerifyingMd5);
        }
        if (!core->verifyMd5(product)) {
            product->setError(-11);
            core->setProductStatus(product, Product::DownloadError);
        } else if (product->autoUpdate() && core->isQueueUpdatable(product) &&
                   !core->isStopping()) {
            core->setProductStatus(product, Product::PendingUpdate);
            core->updateQueue_->push(product);
        } else {
            core->setProductStatus(product, Product::Evaluate);
        }
        return result;
    }
    const std::string path = core->localPath(product, true);
    boost::system::error_code ec;
    if (!path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec)) {
        if (!fs::remove(path, ec) || ec) {
            ZR_LOG(4, "Failed to remove unfinished downloaded file %s: %s\n", path.c_str(),
                   ec.message().c_str());
        }
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        core->setProductStatus(product, Product::Evaluate);
    } else {
        product->setError(result);
        core->setProductStatus(product, Product::DownloadError);
    }
    return result;
}

void Core::DownloadProcess::processed(ProductPtr product) {
    if (product->instances() <= 0 && !core->updateQueue_->find(product->name())) {
        core->removeProduct(product->name());
    }
}

Core::UpdateProcess::UpdateProcess(Core* core)
    : DequeProcess(core, "update"), pollPause_(std::make_unique<PollPause>()) {}

Core::UpdateProcess::~UpdateProcess() {
    stop();
}

int Core::UpdateProcess::process(ProductPtr product) {
    const int result = core->update(product);
    if (result == 1) {
        // Download queue first, one lock at a time. What waited in either queue is evaluated
        // again, or it would show a pending state for ever; a download that is running ends at
        // its next progress report and its worker evaluates it.
        std::vector<ProductPtr> dropped = core->downloadQueue_->takeWaiting();
        std::vector<ProductPtr> waitingUpdates = takeWaiting();
        dropped.insert(dropped.end(), waitingUpdates.begin(), waitingUpdates.end());
        for (const ProductPtr& waiting : dropped) {
            core->setProductStatus(waiting, Product::Evaluate);
            completeDeferredRemoval(*core, waiting);
        }
    }
    return result;
}

void Core::UpdateProcess::processed(ProductPtr product) {
    if (product->instances() <= 0) {
        core->removeProduct(product->name());
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

void Core::requestDownload(const char* name) {
    ProductPtr product = findProduct(name);
    if (!product) {
        return;
    }
    if (!ensureDownloadFolders()) {
        product->setError(-11);
        setProductStatus(product, Product::DownloadError);
        return;
    }
    setProductStatus(product, Product::PendingDownload);
    downloadQueue_->push(product);
}

void Core::requestUpdate(ProductPtr product) {
    setProductStatus(product, Product::PendingUpdate);
    updateQueue_->push(product);
}

void Core::cancel(const char* name) {
    const bool removed = downloadQueue_->remove(name) || updateQueue_->remove(name);
    if (removed) {
        ProductPtr product = findProduct(name);
        setProductStatus(product, Product::Evaluate);
        completeDeferredRemoval(*this, product);
    }
}

// ---------------------------------------------------------------------------------------------
// Download

int Core::download(const char* name) {
    ProductPtr product = findProduct(name);
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record) {
        return -1;
    }
    if (isDownloaded(product)) {
        ZR_LOG(6, "Download skipping %s(%s): Already exists\n", product->type(), product->name());
        return 0;
    }
    if (!product->updateAvailable()) {
        ZR_LOG(6, "Download skipping %s(%s): Already up to date\n", product->type(),
               product->name());
        return 0;
    }
    ZR_LOG(6, "Downloading %s...\n", record->link.c_str());
    const std::string productName = product->name();
    auto progress = [this, product, productName](const zrcurl::session*, long dltotal, long dlnow,
                                                 long, long) -> int {
        if (!sameName(downloadQueue_->head(), productName.c_str())) {
            return -1; // cancelled or stopped
        }
        setProductStatus(product, Product::Downloading);
        const float fraction =
            dltotal == 0 ? 0.0f : static_cast<float>(dlnow) / static_cast<float>(dltotal);
        const Product::CloudPtr current = product->cloud();
        const std::string packageFile = current ? current->packageFile : std::string();
        notifyListeners([&](Listener* listener) {
            listener->downloadProgress(this, productName.c_str(), packageFile.c_str(), fraction);
        });
        return 0;
    };
    const int result =
        downloadFile(name, record->link.c_str(), localPath(product, true).c_str(), progress);
    if (result != 0) {
        ZR_LOG(6, "Download failed for %s %s: %d\n", product->type(), product->name(), result);
    } else {
        ZR_LOG(6, "Download success for %s %s\n", product->type(), product->name());
    }
    return result;
}

int Core::downloadFile(const char* /*name*/, const char* url, const char* path,
                       zrcurl::session::progress_callback progress) {
    FILE* file = fopen(path, "wb");
    if (!file) {
        return 100;
    }
    int result;
    {
        zrcurl::session session;
        prepareTransfer(session, url, std::move(progress));
        session.setopt(CURLOPT_WRITEFUNCTION, &zrcurl::session::write_to_file)
            .setopt(CURLOPT_WRITEDATA, file);
        result = session.perform();
    }
    // The last buffered block reaches the disk only here; a full disk may show up this late.
    if (fclose(file) != 0 && result == CURLE_OK) {
        result = CURLE_WRITE_ERROR;
    }
    return result;
}

int Core::downloadText(const char* /*name*/, const char* url, std::string* text,
                       zrcurl::session::progress_callback progress) {
    zrcurl::session session;
    prepareTransfer(session, url, std::move(progress));
    session.setopt(CURLOPT_WRITEFUNCTION, &zrcurl::session::write_to_string)
        .setopt(CURLOPT_WRITEDATA, text);
    return session.perform();
}

std::string Core::errorText(int code) {
    if (code < 1) {
        return code == -11 ? "Cannot verify downloaded file integrity" : "Unexpected Error";
    }
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

bool Core::fetchLicenseText(ProductPtr product, std::string* text) {
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record || record->licenseAgreement.empty()) {
        return false;
    }
    return downloadText(nullptr, record->licenseAgreement.c_str(), text, nullptr) == 0;
}

// ---------------------------------------------------------------------------------------------
// Product-set queries

bool Core::isQueueUpdatable(ProductPtr product) {
    bool uploadable = false;
    return product && (!product->isFirmware(&uploadable) || uploadable);
}

void Core::countUpdates(int& firmware, int& software, int& total) {
    firmware = 0;
    software = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(productsMutex_);
        for (const ProductPtr& product : products_) {
            if (product->updateAvailable()) {
                ++(product->isSoftware() ? software : firmware);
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
