#pragma once

#include "core/Product.h"
#include "support/JsonFwd.h"

#include <memory>
#include <string>

namespace zr::portal {

// A new publish record for product from one entry of the publish configuration (a "products"
// entry or a "firmware_generations" entry). Values of the wrong kind read as missing ones, so
// any entry gives a record; an MD5 of "OK" reads as none. The record is still private to the
// caller: finish it, then hand it to Product::setCloud.
std::shared_ptr<Product::Cloud> cloudFromEntry(const Product& product, const json::Value& entry);

} // namespace zr::portal
