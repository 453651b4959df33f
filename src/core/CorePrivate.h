#pragma once

// Engine internals shared by the Core*.cpp files.

#include "core/Core.h"

#include <cstring>
#include <mutex>

namespace zr::portal {

// A product's name is its key in the registry and the queues.
inline bool sameName(const ProductPtr& product, const char* name) {
    return product && name && strcmp(product->name(), name) == 0;
}

template <typename Call>
void Core::notifyListeners(Call&& call) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    for (Listener* listener : listeners_) {
        call(listener);
    }
}

} // namespace zr::portal
