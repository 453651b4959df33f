#pragma once

// Engine internals shared by the Core*.cpp files.

#include "core/Core.h"

#include <mutex>

namespace zr::portal {

template <typename Call>
void Core::notifyListeners(Call&& call) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    for (Listener* listener : listeners_) {
        call(listener);
    }
}

} // namespace zr::portal
