/*
 * Runs queued products one at a time on a worker thread that lives only while there is work. A
 * push starts the worker when none is running; it takes the front item, calls process, removes the
 * item, calls processed, and calls idle once the queue is empty. The item in process stays at the
 * front meanwhile, so it still counts as queued. One mutex guards the queue, the current item and
 * the worker handle, and the worker calls these hooks without holding it.
 */
#include "core/Core.h"

#include "CorePrivate.h"
#include "support/Log.h"

#include <algorithm>
#include <cstdio>

namespace zr::portal {

Core::DequeProcess::DequeProcess(Core* core, const char* name) : core(core) {
    snprintf(name_, sizeof name_, "%s", name ? name : "");
}

Core::DequeProcess::~DequeProcess() = default;

bool Core::DequeProcess::push(ProductPtr product) {
    return push(std::move(product), {});
}

bool Core::DequeProcess::push(ProductPtr product, const std::function<void()>& alongside) {
    if (!product) {
        return false;
    }
    std::unique_ptr<std::thread> ended;
    bool queued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Names are unique in the queue, so a product whose namesake is waiting or in process is
        // refused, as is any push after stop.
        queued =
            !stopped_ && std::none_of(items_.begin(), items_.end(), [&](const ProductPtr& item) {
                return sameName(item, product->name());
            });
        if (!queued) {
            return false;
        }
        items_.push_back(product);
        size_ = items_.size();
        if (!worker_ || workerEnding_) {
            // A worker that found the queue empty no longer looks at it: start a new one and
            // join the old one once the lock is released, since it may still be on its way out.
            ended = std::move(worker_);
            workerEnding_ = false;
            worker_ = std::make_unique<std::thread>(&DequeProcess::workerLoop, this);
        }
        // Still under the lock: the worker cannot take the product before this returns, and the
        // recursive mutex lets the callback use the queue.
        if (alongside) {
            alongside();
        }
    }
    if (ended) {
        ended->join();
    }
    return queued;
}

// Does not interrupt an item in process. With A in process and B waiting, removing A leaves B at
// the front; the worker then sees that the front is not A and keeps B for its next round.
bool Core::DequeProcess::remove(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto end = std::remove_if(items_.begin(), items_.end(), [name](const ProductPtr& item) {
        return sameName(item, name);
    });
    const bool removed = end != items_.end();
    items_.erase(end, items_.end());
    size_ = items_.size();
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

ProductPtr Core::DequeProcess::current() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return current_;
}

void Core::DequeProcess::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    items_.clear();
    size_ = 0;
}

// Hands over the items not yet started and empties the queue. The one in process is left out of
// the result, and the worker finishes it through its own reference.
std::vector<ProductPtr> Core::DequeProcess::takeWaiting() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ProductPtr> waiting;
    for (ProductPtr& item : items_) {
        if (item != current_) {
            waiting.push_back(std::move(item));
        }
    }
    items_.clear();
    size_ = 0;
    return waiting;
}

size_t Core::DequeProcess::size() const {
    return size_.load();
}

// Waits for the item in process to finish, so it must not be called on the worker thread. The join
// comes after the lock is released because the worker needs the mutex to exit.
void Core::DequeProcess::stop() {
    std::unique_ptr<std::thread> worker;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        items_.clear();
        size_ = 0;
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
                ZR_LOG(zr::log::Info, "The %s queue is empty. Thread will exit\n", name_);
                break;
            }
            product = items_.front();
            current_ = product;
            ZR_LOG(zr::log::Info, "Next in %s queue: %s %s\n", name_, product->type(),
                   product->name());
        }
        process(product);
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // A cancel may have taken it out already; then the head is someone else's.
            if (!items_.empty() && items_.front() == product) {
                items_.pop_front();
                size_ = items_.size();
            }
            current_.reset();
        }
        // The product has left the queue by now, so its name can be pushed again from here.
        processed(product);
    }
    idle();
}

} // namespace zr::portal
