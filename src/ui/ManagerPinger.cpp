/*
 * Asks the listed devices one after another whether they still answer, cycle after cycle with a
 * pause between, and passes the outcome to the engine. The first device added starts the worker
 * thread; removing the last one, or stopping, takes the worker out and joins it. The list, the
 * worker, its stop mark and the observer share one recursive lock, which is released before a
 * request or a join, because the worker needs it to notice that it should end.
 */
#include "ManagerPinger.h"

#include "support/Session.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace zr::portal {

namespace {

constexpr long kMaxRedirects = 3;

std::mutex g_intervalsMutex;
Manager::Pinger::Intervals g_intervals = Manager::Pinger::kIntervals;

void putInForce(const Manager::Pinger::Intervals& intervals) {
    std::lock_guard<std::mutex> lock(g_intervalsMutex);
    g_intervals = intervals;
}

} // namespace

// One pinging thread. Its stop mark is guarded by the pinger's lock: a thread taken out of the
// pinger ends after its request under way, even when the list has meanwhile been refilled.
struct Manager::Pinger::Worker {
    std::thread thread;
    bool stopRequested = false;
};

Manager::Pinger::Intervals Manager::Pinger::intervals() {
    std::lock_guard<std::mutex> lock(g_intervalsMutex);
    return g_intervals;
}

// The previous values are kept and put back at the end of the scope, so nested scopes must end in
// reverse order. A running worker picks up a change at its next cycle.
Manager::Pinger::ScopedIntervals::ScopedIntervals(const Intervals& intervals)
    : previous_(Pinger::intervals()) {
    putInForce(intervals);
}

Manager::Pinger::ScopedIntervals::~ScopedIntervals() {
    putInForce(previous_);
}

Manager::Pinger::Pinger(Manager* manager) : manager_(manager) {}

Manager::Pinger::~Pinger() {
    stop();
}

// A device reported again replaces its entry of the same name, so it is asked once per cycle, at
// its newest location.
void Manager::Pinger::add(ProductPtr product) {
    if (!product) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto listed = std::find_if(products_.begin(), products_.end(), [&](const ProductPtr& p) {
        return std::strcmp(p->name(), product->name()) == 0;
    });
    if (listed != products_.end()) {
        *listed = std::move(product);
    } else {
        products_.push_back(std::move(product));
    }
    if (!worker_) {
        worker_ = std::make_unique<Worker>();
        worker_->thread = std::thread(&Pinger::run, this, worker_.get());
        pthread_setname_np(worker_->thread.native_handle(), "pinger");
    }
}

// Returns how many devices are left. A null name removes nothing, but the worker still ends if the
// list is empty. Not for the pinging thread, which would wait for itself in the join.
unsigned Manager::Pinger::remove(const char* name) {
    std::unique_ptr<Worker> ended;
    unsigned left = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (name) {
            products_.erase(std::remove_if(products_.begin(), products_.end(),
                                           [name](const ProductPtr& p) {
                                               return std::strcmp(p->name(), name) == 0;
                                           }),
                            products_.end());
        }
        left = static_cast<unsigned>(products_.size());
        if (left == 0) {
            ended = takeWorker();
        }
    }
    // Joined outside the lock: the worker takes it in stopped() and would otherwise never get to
    // its end.
    join(std::move(ended));
    return left;
}

void Manager::Pinger::stop() {
    std::unique_ptr<Worker> ended;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        products_.clear();
        ended = takeWorker();
    }
    join(std::move(ended));
}

// Call with the lock held. It leaves worker_ null, so an add during the join starts a fresh
// worker, while the old one still finds its own stop mark set.
std::unique_ptr<Manager::Pinger::Worker> Manager::Pinger::takeWorker() {
    if (worker_) {
        worker_->stopRequested = true;
        wake_.notify_all();
    }
    return std::move(worker_);
}

void Manager::Pinger::join(std::unique_ptr<Worker> worker) {
    if (worker && worker->thread.joinable()) {
        worker->thread.join();
    }
}

bool Manager::Pinger::stopped(const Worker* worker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return worker->stopRequested;
}

void Manager::Pinger::observeCycles(CycleObserver observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observer_ = std::move(observer);
}

// The observer is copied and called without the lock, so one just replaced may still get a last
// call. When whole is false, the cycle holds only the devices asked before the stop.
void Manager::Pinger::report(const Cycle& cycle, bool whole) {
    CycleObserver observer;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        observer(cycle, whole);
    }
}

// Asks for headers only. The time limit covers the whole exchange, redirects included, and
// abandoned lets a stop cut it short.
bool Manager::Pinger::ping(const char* url, long timeoutMs,
                           const std::function<bool()>& abandoned) {
    zrcurl::session session;
    if (abandoned) {
        zrcurl::abandon_when(session, abandoned);
    }
    session.setopt(CURLOPT_URL, url)
        .setopt(CURLOPT_NOBODY, 1L)
        .setopt(CURLOPT_FOLLOWLOCATION, 1L)
        // A device's redirect may name any scheme; only the web ones are followed, and only a
        // few, so that one redirecting to itself costs no more than a slow answer.
        .setopt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
        .setopt(CURLOPT_MAXREDIRS, kMaxRedirects)
        .setopt(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs)
        .setopt(CURLOPT_TIMEOUT_MS, timeoutMs)
        // Time-outs without signals: other threads make requests at the same time.
        .setopt(CURLOPT_NOSIGNAL, 1L);
    return session.perform() == CURLE_OK;
}

void Manager::Pinger::run(Worker* worker) {
    for (;;) {
        std::vector<ProductPtr> cycle;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (worker->stopRequested || products_.empty()) {
                return;
            }
            // Works on a copy, so that add and remove need not wait for requests; a device removed
            // meanwhile is still asked in this cycle.
            cycle = products_;
        }
        const Intervals times = intervals();
        Core* core = manager_->core();
        const auto abandoned = [this, worker] { return stopped(worker); };
        Cycle results;
        for (const ProductPtr& product : cycle) {
            // Taken before the request, so the engine learns when the question was put, not when
            // the time-out ran out.
            const auto asked = std::chrono::steady_clock::now();
            const bool answered = ping(product->location().c_str(),
                                       static_cast<long>(times.timeout.count()), abandoned);
            // A stop abandons the request under way, which then says nothing about the device.
            if (stopped(worker)) {
                report(results, false);
                return;
            }
            if (!answered) {
                core->removeUnanswered(product->name(), asked);
            } else if (!core->findProduct(product->name())) {
                // The device answers but the engine no longer lists it, so discovery has to report
                // it again. The restart is only posted: run here, it would stop the pinger and
                // join this very thread.
                manager_->requestRestart();
            }
            results.emplace_back(product->name(), answered);
        }
        report(results, true);
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        // The predicate is checked before waiting, so a stop marked during the report is not
        // missed; the wait gives up the lock for the pause.
        if (wake_.wait_for(lock, times.pause, [worker] { return worker->stopRequested; })) {
            return;
        }
    }
}

} // namespace zr::portal
