/*
 * Turns a device's announced TXT entries into a product, then completes that product by asking the
 * device itself. The vendor and product entries choose a firmware identifier, and an announcement
 * without a match is dropped before addProduct is called. The identity step reads the serial
 * number and, for a Dante-capable device, attaches a companion that shares the product's location,
 * version and serial.
 */
#include "core/Core.h"

#include "support/Numbers.h"

#include <cstring>

namespace zr::portal {

namespace {

// An entry or value starts with key and holds no further occurrence of it.
bool startsWithOnce(const std::string& text, const std::string& key) {
    return text.compare(0, key.size(), key) == 0 && text.find(key, 1) == std::string::npos;
}

// Null means the device is not handled. Velmora names must match exactly, while a Hollweg name
// needs only the prefix: "ZR 26 B" is accepted, "ZR 26 ZR 26" is not.
const char* identifierFor(const std::string& vendor, const std::string& product) {
    if (vendor == "Velmora Technologies") {
        if (product == "VELMORA+KESTAR") {
            return id::KESTAR_FIRMWARE;
        }
        if (product == "VANTO_MkII") {
            return id::RUVADODUV_FIRMWARE;
        }
        if (product == "VANTO-III") {
            return id::VANTO_III_FIRMWARE;
        }
        if (product == "Vanto") {
            return id::VANTO_FIRMWARE;
        }
        if (product == "Orven") {
            return id::ORVEN_FIRMWARE;
        }
    } else if (vendor == "Hollweg" && startsWithOnce(product, "ZR 26")) {
        return id::ZR26_FIRMWARE;
    }
    return nullptr;
}

} // namespace

std::string findTxtValue(const std::vector<std::string>& txt, const std::string& key) {
    for (const std::string& entry : txt) {
        if (startsWithOnce(entry, key)) {
            // For the key "vendor", the entry "vendor=Hollweg" gives substr(7), "Hollweg". An
            // entry that is just the key gives an empty string, the same as a key that is not
            // found.
            return entry.size() > key.size() ? entry.substr(key.size() + 1) : std::string();
        }
    }
    return {};
}

bool Core::addProductFromTxt(const char* name, const char* address,
                             const std::vector<std::string>& txt) {
    const std::string product = findTxtValue(txt, "product");
    if (product.find("Emulator") != std::string::npos) {
        return false;
    }
    const char* type = identifierFor(findTxtValue(txt, "vendor"), product);
    if (!type) {
        return false;
    }
    Version version;
    version.parse(findTxtValue(txt, "version").c_str());
    const std::string generation = findTxtValue(txt, "firmware_generation");
    // Set after parse and only when announced; otherwise the version keeps what parse gave it.
    if (!generation.empty()) {
        version.setGeneration(zr::parseInt(generation.c_str()));
    }
    return addProduct(type, name, address, version);
}

bool Core::runIdentityStep(const ProductPtr& product) {
    const std::string location = product->location();
    // The serial comes first because addDanteCompanion copies it into the companion.
    product->setSerial(
        readDeviceSerial(location.c_str(), credential(), [this] { return isStopping(); }));
    return addDanteCompanion(product);
}

bool Core::addDanteCompanion(ProductPtr product) {
    const std::string location = product->location();
    if (location.empty()) {
        return false;
    }
    const std::string auth = credential();
    // Quitting does not wait for a device that answers slowly or not at all.
    const Abandon stopping = [this] { return isStopping(); };
    if (!isDanteCapable(location.c_str(), auth, stopping)) {
        return false;
    }
    const char* companionType = id::danteCompanionOf(product->type());
    if (!companionType) {
        return false;
    }
    const std::string companionName = std::string("dante_") + product->name();
    product->setDante(companionType, companionName.c_str(), location.c_str(), product->version());
    ProductPtr companion = product->dante();
    // One of the pair is made inactive. Without an answer the flag reads as false, so the
    // companion is the one switched off.
    if (isDanteActive(location.c_str(), auth, stopping)) {
        product->setActive(false);
    } else {
        companion->setActive(false);
    }
    companion->setSerial(product->serial());
    return true;
}

} // namespace zr::portal
