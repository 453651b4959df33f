#pragma once

// Engine internals: a sync pass once a rebooting device's wait is over.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace zr::portal {

// A device that took its reboot command is left alone until discovery has found it anew, or
// until its wait is over; then a pass must evaluate it even when nothing else asks for one. The
// thread lives while deadlines are pending.
class RebootWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit RebootWatch(std::function<void()> pass);
    ~RebootWatch();
    RebootWatch(const RebootWatch&) = delete;
    RebootWatch& operator=(const RebootWatch&) = delete;

    // Asks for a pass once deadline has passed.
    void add(Clock::time_point deadline);
    // Ends the thread; no pass is asked for afterwards.
    void stop();

private:
    void run();

    const std::function<void()> pass_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<Clock::time_point> deadlines_;
    bool running_ = false; // the thread has not yet decided to end
    bool stopped_ = false;
    std::unique_ptr<std::thread> thread_;
};

} // namespace zr::portal
