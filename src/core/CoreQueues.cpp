#include "core/Core.h"

#include "CorePrivate.h"
#include "FirmwarePoll.h"
#include "PackageDigests.h"
#include "support/Log.h"

#include <curl/curl.h>

namespace zr::portal {

// A product whose removal waited for the queues and that left them without being worked on
// (cancelled, or dropped with the rest) would otherwise stay registered for ever. Discovery's loss
// was noted when the removal was asked for.
void Core::completeDeferredRemoval(const ProductPtr& product) {
    if (product && product->instances() <= 0) {
        removeRegistered(product->name(), std::nullopt);
    }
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
            product->setError(Product::ErrorIntegrity);
            core->setProductStatus(product, Product::DownloadError);
        } else if (!handOverToUpdate(product)) {
            core->setProductStatus(product, Product::Evaluate);
        }
        return result;
    }
    // The transfer has removed its own unfinished file; what stands under the package's name
    // was not written by it.
    if (result == CURLE_ABORTED_BY_CALLBACK) {
        core->setProductStatus(product, Product::Evaluate);
    } else {
        product->setError(result);
        core->setProductStatus(product, Product::DownloadError);
    }
    return result;
}

bool Core::DownloadProcess::handOverToUpdate(const ProductPtr& product) {
    if (!product->autoUpdate() || !core->isQueueUpdatable(product) || core->isStopping()) {
        return false;
    }
    // Under this queue's lock: a cancel has either taken the product out already, and no update
    // follows, or finds it in the update queue.
    const auto held = lock();
    return head() == product &&
           core->setStatusAndPush(*core->updateQueue_, product, Product::PendingUpdate);
}

void Core::DownloadProcess::processed(ProductPtr product) {
    if (product->instances() <= 0 && !core->updateQueue_->find(product->name())) {
        core->removeRegistered(product->name(), std::nullopt);
    }
}

Core::UpdateProcess::UpdateProcess(Core* core)
    : DequeProcess(core, "update"), pollPause_(std::make_unique<PollPause>()),
      attemptReports_(std::make_unique<AttemptReports>()) {}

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
            core->completeDeferredRemoval(waiting);
        }
    }
    return result;
}

void Core::UpdateProcess::processed(ProductPtr product) {
    if (product->instances() <= 0) {
        core->removeRegistered(product->name(), std::nullopt);
    }
}

namespace {

// A device that took its reboot command moments ago may be flashed no more until it is back,
// through whichever of its products.
bool refusedWhileRebooting(const Core& core, const ProductPtr& product) {
    if (!core.isDeviceRebooting(product)) {
        return false;
    }
    ZR_LOG(zr::log::Info, "Request for %s(%s) ignored: the device is rebooting\n", product->type(),
           product->name());
    return true;
}

} // namespace

void Core::requestDownload(const char* name) {
    ProductPtr product = findProduct(name);
    if (!product || refusedWhileRebooting(*this, product)) {
        return;
    }
    if (!ensureDownloadFolders()) {
        product->setError(Product::ErrorIntegrity);
        setProductStatus(product, Product::DownloadError);
        return;
    }
    setStatusAndPush(*downloadQueue_, product, Product::PendingDownload);
}

void Core::requestUpdate(ProductPtr product) {
    if (!product || refusedWhileRebooting(*this, product)) {
        return;
    }
    setStatusAndPush(*updateQueue_, product, Product::PendingUpdate);
}

bool Core::setStatusAndPush(DequeProcess& queue, const ProductPtr& product, int state) {
    // Told with the product queued: a sync pass run meanwhile (the row repaints, the summary
    // recounts) would otherwise take it for idle and evaluate it. The worker cannot tell a later
    // state first, as it needs the queue's lock to take the product up. A request the queue does
    // not take (the product is being worked on) changes nothing.
    return queue.push(product, [&] { setProductStatus(product, state); });
}

void Core::cancel(const char* name) {
    // From both: a finished download may be in the update queue while its worker still holds it.
    const bool fromDownloads = downloadQueue_->remove(name);
    const bool fromUpdates = updateQueue_->remove(name);
    if (fromDownloads || fromUpdates) {
        ProductPtr product = findProduct(name);
        setProductStatus(product, Product::Evaluate);
        completeDeferredRemoval(product);
    }
}

int Core::download(const char* name) {
    ProductPtr product = findProduct(name);
    Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record) {
        return Product::ErrorNothingToDownload;
    }
    if (isDownloaded(product)) {
        ZR_LOG(zr::log::Info, "Download skipping %s(%s): Already exists\n", product->type(),
               product->name());
        return 0;
    }
    if (!product->updateAvailable()) {
        ZR_LOG(zr::log::Info, "Download skipping %s(%s): Already up to date\n", product->type(),
               product->name());
        return 0;
    }
    // No path for a package name that is not a bare file name: the transfer must not start, or its
    // unfinished file would stand in the working folder, which no ageing clears.
    const std::string path = localPath(product, true);
    if (path.empty()) {
        ZR_LOG(zr::log::Error,
               "Download refused for %s(%s): package name is not a bare file name\n",
               product->type(), product->name());
        return Product::ErrorCannotOpenPackage;
    }
    ZR_LOG(zr::log::Info, "Downloading %s...\n", record->link.c_str());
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
    // Hashed as it is written, unless nothing will check it: a mark for an earlier file of this
    // record says nothing about the one written now.
    const bool hash = !record->md5Accepted(std::nullopt);
    PackageDigest digest;
    packageDigests_->forget(path);
    const int result =
        downloadFile(name, record->link.c_str(), path.c_str(), progress, hash ? &digest : nullptr);
    if (result == 0 && !digest.md5.empty()) {
        packageDigests_->keep(path, std::move(digest));
    }
    if (result != 0) {
        ZR_LOG(zr::log::Info, "Download failed for %s %s: %d\n", product->type(), product->name(),
               result);
    } else {
        ZR_LOG(zr::log::Info, "Download success for %s %s\n", product->type(), product->name());
    }
    return result;
}

} // namespace zr::portal
