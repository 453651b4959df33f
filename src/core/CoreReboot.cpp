#include "core/Core.h"

#include "DeviceProtocol.h"
#include "RebootWatch.h"
#include "support/Log.h"

namespace zr::portal {

bool Core::isDeviceRebooting(const ProductPtr& product) const {
    return product && product->isFirmware() && rebootWatch_->isRebooting(product->location());
}

Core::Reboot Core::lastReboot(const ProductPtr& product) const {
    if (!product) {
        return Reboot::None;
    }
    switch (rebootWatch_->lastEnd(product->location())) {
    case RebootWatch::End::SeenBack:
        return Reboot::SeenBack;
    case RebootWatch::End::WaitRanOut:
        return Reboot::NotSeenBack;
    case RebootWatch::End::None:
        break;
    }
    return Reboot::None;
}

std::chrono::milliseconds Core::rebootWait() {
    return engineLimits().rebootWait;
}

std::vector<ProductPtr> Core::productsAt(const std::string& address) {
    std::vector<ProductPtr> found;
    std::lock_guard<std::recursive_mutex> lock(productsMutex_);
    for (const ProductPtr& product : products_) {
        if (product->isFirmware() && product->location() == address) {
            found.push_back(product);
        }
    }
    return found;
}

bool Core::noteFound(const std::string& address, const char* name) {
    // Discovery lost the device since it took its reboot command, and now finds it.
    if (!rebootWatch_->found(address, name)) {
        return false;
    }
    ZR_LOG(zr::log::Info, "The device at %s is back from its reboot\n", address.c_str());
    return true;
}

void Core::rebootWaitRanOut(const std::string& address) {
    // The device may be gone for good, or still in the daemon's cache: what is shown of it now is
    // what was known before its reboot.
    ZR_LOG(zr::log::Info, "The device at %s was not seen again within its reboot wait\n",
           address.c_str());
    reevaluate(productsAt(address));
}

// The product shows "Device Rebooting" only when the device took the command. Otherwise the
// update ends as a failed attempt does, without another upload: the device holds the new image
// already, and may well restart by itself.
bool Core::rebootAfterUpload(const ProductPtr& product) {
    const std::string location = product->location();
    CommandReply reply;
    const bool taken = sendCommand(product, "reboot", &reply);
    if (taken) {
        // Before the state: the product is still the update queue's, so no pass sees it between.
        rebootWatch_->begin(location, std::chrono::steady_clock::now() + rebootWait());
        setProductStatus(product, Product::DeviceRebooting);
    }
    // The device's other products show what became of it too.
    reevaluate(productsAt(location), product);
    if (taken) {
        return true;
    }
    if (reply.transferCode != 0) {
        ZR_LOG(zr::log::Error, "Reboot command to %s(%s) failed: %s\n", product->type(),
               product->name(), Core::errorText(reply.transferCode).c_str());
        product->setError(reply.transferCode);
    } else {
        ZR_LOG(zr::log::Error, "Reboot command to %s(%s) failed: HTTP status %ld\n",
               product->type(), product->name(), reply.httpCode);
        product->setError(Product::ErrorRebootRefused);
    }
    setProductStatus(product, Product::FirmwareUpdateError);
    return false;
}

} // namespace zr::portal
