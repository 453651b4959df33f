#include "RebootWatch.h"

#include <utility>

namespace zr::portal {

RebootWatch::RebootWatch(std::function<void()> pass) : pass_(std::move(pass)) {}

RebootWatch::~RebootWatch() {
    stop();
}

void RebootWatch::add(Clock::time_point deadline) {
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        deadlines_.insert(deadline);
        if (running_) {
            changed_.notify_all();
            return;
        }
        // A thread that found nothing left to wait for takes the lock no more.
        ended = std::move(thread_);
        running_ = true;
        thread_ = std::make_unique<std::thread>(&RebootWatch::run, this);
    }
    if (ended) {
        ended->join();
    }
}

void RebootWatch::stop() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread) {
        thread->join();
    }
}

void RebootWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_ && !deadlines_.empty()) {
        const Clock::time_point next = *deadlines_.begin();
        if (Clock::now() < next) {
            changed_.wait_until(lock, next);
            continue;
        }
        deadlines_.erase(deadlines_.begin(), deadlines_.upper_bound(Clock::now()));
        lock.unlock();
        pass_();
        lock.lock();
    }
    running_ = false;
}

} // namespace zr::portal
