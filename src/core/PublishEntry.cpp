#include "core/PublishEntry.h"

#include "support/Json.h"

namespace zr::portal {

namespace {
constexpr const char* kCheckMadeMark = "OK";

// Present but not a string reads as the empty text; absent leaves the default.
void readOptionalText(const json::Value& entry, const char* key, std::string& target) {
    if (json::hasMember(entry, key)) {
        target = json::getString(json::member(entry, key)).value_or(std::string());
    }
}
} // namespace

std::shared_ptr<Product::Cloud> cloudFromEntry(const Product& product, const json::Value& entry) {
    auto record = std::make_shared<Product::Cloud>();
    record->version.parse(json::stringMember(entry, "IV").c_str());
    record->packageFile = json::stringMember(entry, "IF");
    record->link = json::stringMember(entry, "LK");
    if (json::hasMember(entry, "GN")) {
        if (std::optional<int> generation = json::getInteger(json::member(entry, "GN"))) {
            record->version.setGeneration(*generation);
        }
    }
    readOptionalText(entry, "MD5", record->md5);
    // The text that stood for the mark of a check already made. Published, it vouches for no
    // check: as with none at all.
    if (record->md5 == kCheckMadeMark) {
        record->md5.clear();
    }
    readOptionalText(entry, "RN", record->releaseNotes);
    readOptionalText(entry, "LA", record->licenseAgreement);
    if (!product.isFirmware()) {
        record->version.normalizeBuild();
    }
    return record;
}

} // namespace zr::portal
