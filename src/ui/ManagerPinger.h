#pragma once

#include "Manager.h"

#include "core/Product.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zr::portal {

// Checks, apart from DNS-SD, that the devices discovery reported still answer. One thread sends
// each listed device an HTTP HEAD request per cycle, removes from the engine every device that
// does not answer, asks the GUI thread to restart discovery for each one that answers but that
// the engine no longer knows, and pauses before the next cycle.
//
// Devices enter the list when discovery resolves them and leave it when discovery reports them
// gone. add and remove are called on poll threads, stop there and on the GUI thread; the lock is
// never held during a request, the pause or a join.
class Manager::Pinger {
public:
    struct Intervals {
        // Between cycles. Discovery tells of devices that leave politely; this only catches those
        // that vanish without a word, which a few seconds late is soon enough.
        std::chrono::milliseconds pause;
        // Connect and whole request: a device on the local network answers in milliseconds, and
        // a cycle takes this long per silent device.
        std::chrono::milliseconds timeout;
    };
    static constexpr Intervals kIntervals = {std::chrono::milliseconds(5000),
                                             std::chrono::milliseconds(2000)};
    // The intervals in force: kIntervals unless a test put others in place.
    static Intervals intervals();
    // Test seam: other intervals while it lives, then the previous ones again.
    class ScopedIntervals {
    public:
        explicit ScopedIntervals(const Intervals& intervals);
        ~ScopedIntervals();
        ScopedIntervals(const ScopedIntervals&) = delete;
        ScopedIntervals& operator=(const ScopedIntervals&) = delete;

    private:
        Intervals previous_;
    };

    explicit Pinger(Manager* manager);
    ~Pinger();
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Lists the product, in place of a listed one of the same name (the device may have come back
    // at another address), and starts the thread when none runs.
    void add(ProductPtr product);
    // Unlists the product of that name. When none is left, the thread is stopped in the same step
    // and joined: a device added meanwhile on another poll thread then gets a thread of its own.
    // Returns the number of products left.
    unsigned remove(const char* name);
    // Empties the list and joins the thread: the pause ends at once and a request under way is
    // abandoned.
    void stop();

    // One HEAD request to url, following a few redirects over http and https only; any HTTP
    // status is an answer, a transfer failure none. The request ends early, unanswered, once
    // abandoned says so.
    static bool ping(const char* url, long timeoutMs, const std::function<bool()>& abandoned = {});

    // The devices a cycle pinged and acted on, in list order, and whether each answered.
    using Cycle = std::vector<std::pair<std::string, bool>>;
    using CycleObserver = std::function<void(const Cycle& cycle, bool whole)>;
    // Test seam: observer sees each cycle on the pinger's thread, once it is whole (before the
    // pause) or once a stop has cut it short.
    void observeCycles(CycleObserver observer);

private:
    struct Worker;

    void run(Worker* worker);
    bool stopped(const Worker* worker);
    void report(const Cycle& cycle, bool whole);
    // Under the lock: marks the thread to stop, wakes it and hands it over for joining.
    std::unique_ptr<Worker> takeWorker();
    static void join(std::unique_ptr<Worker> worker);

    Manager* const manager_;
    std::unique_ptr<Worker> worker_;
    std::vector<ProductPtr> products_;
    CycleObserver observer_;
    std::recursive_mutex mutex_;
    std::condition_variable_any wake_;
};

} // namespace zr::portal
