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

// Queued, or being worked on (also after a cancel took it out of its queue while its upload
// or download goes on): the queue owns its state and its record until it is done with it.
inline bool isAtWork(Core& core, const ProductPtr& product) {
    for (Core::DequeProcess* queue : {&core.downloadQueue(), &core.updateQueue()}) {
        if (queue->find(product->name()) || sameName(queue->current(), product->name())) {
            return true;
        }
    }
    return false;
}

// By position, up to the number registered when the delivery began: a listener may register
// another meanwhile (a window row created while a state change is shown), which would move the
// list under an iterator.
template <typename Call>
void Core::notifyListeners(Call&& call) {
    std::lock_guard<std::recursive_mutex> lock(listenersMutex_);
    const size_t count = listeners_.size();
    for (size_t i = 0; i < count && i < listeners_.size(); ++i) {
        call(listeners_[i]);
    }
}

} // namespace zr::portal
