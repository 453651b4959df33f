/*
 * Tracks each device's reboot as an entry in waits_, from expect through begin until found sees it
 * back or its deadline passes. The outcome then moves to ended_, where lastEnd reads it. begin
 * starts a thread when none is running; it sleeps until the nearest deadline and ends once no
 * waits are left. One mutex guards all of this state, and changed_ wakes the thread when waits
 * change or the watch stops.
 */
#include "RebootWatch.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace zr::portal {

RebootWatch::RebootWatch(std::function<void(const std::string&)> waitRanOut)
    : waitRanOut_(std::move(waitRanOut)) {}

RebootWatch::~RebootWatch() {
    stop();
}

void RebootWatch::expect(const std::string& address, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
        // How its last reboot ended stands until the next one begins.
        Wait& wait = waits_[address] = Wait{};
        // A device discovery had already lost will not be reported lost again, so the earlier loss
        // is carried over from gone_.
        wait.lost = gone_.count(address) > 0;
        wait.names.insert(names.begin(), names.end());
    }
}

void RebootWatch::begin(const std::string& address, Clock::time_point deadline) {
    std::unique_ptr<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        Wait& wait = waits_[address];
        wait.deadline = deadline;
        wait.rebooting = true;
        // Loss by an unanswered request is measured against this moment.
        wait.begun = Clock::now();
        ended_.erase(address);
        // The running thread may be asleep until a later deadline than this one, or without any,
        // so it must work out its next wake-up again.
        if (running_) {
            changed_.notify_all();
            return;
        }
        // A thread that found nothing left to wait for takes the lock no more.
        ended = std::move(thread_);
        // Set under the lock together with the thread, so a second begin cannot start another. The
        // new thread blocks in run until the lock is released.
        running_ = true;
        thread_ = std::make_unique<std::thread>(&RebootWatch::run, this);
    }
    if (ended) {
        // A std::thread must be joined before it is destroyed, or the program terminates.
        ended->join();
    }
}

void RebootWatch::cancel(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto wait = waits_.find(address);
    // Once the command is taken, only the device's return or its deadline ends the wait.
    if (wait != waits_.end() && !wait->second.rebooting) {
        waits_.erase(wait);
        changed_.notify_all();
    }
}

bool RebootWatch::isRebooting(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isRebootingLocked(address);
}

// The caller must hold mutex_, which is not recursive: isRebooting called from inside the class
// under the lock would deadlock.
bool RebootWatch::isRebootingLocked(const std::string& address) const {
    auto wait = waits_.find(address);
    return wait != waits_.end() && wait->second.rebooting;
}

void RebootWatch::lost(const std::string& address, std::optional<Clock::time_point> unanswered) {
    std::lock_guard<std::mutex> lock(mutex_);
    noteLost(address, unanswered);
}

void RebootWatch::lostNamed(const std::string& name, std::optional<Clock::time_point> unanswered) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [address, wait] : waits_) {
        if (wait.names.count(name) > 0) {
            noteLost(address, unanswered);
            return;
        }
    }
}

void RebootWatch::noteLost(const std::string& address,
                           std::optional<Clock::time_point> unanswered) {
    if (!unanswered) {
        gone_.insert(address);
    }
    auto wait = waits_.find(address);
    if (wait != waits_.end()) {
        Wait& w = wait->second;
        // With begun at 10 s, a request made at 8 s proves nothing, while one made at 12 s counts.
        // Before begin, only a loss seen by discovery counts. A loss once noted is not undone
        // here.
        w.lost = w.lost || !unanswered || (w.rebooting && *unanswered >= w.begun);
        return;
    }
    auto ended = ended_.find(address);
    if (ended != ended_.end()) {
        ended->second.lost = true;
    }
}

bool RebootWatch::found(const std::string& address, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    gone_.erase(address);
    auto wait = waits_.find(address);
    if (wait != waits_.end()) {
        // Kept so that lostNamed can still match the device if it comes back under another name.
        wait->second.names.insert(name);
        if (!wait->second.rebooting) {
            wait->second.lost = false; // held again when it takes the command
            return false;
        }
        if (!wait->second.lost) {
            return false; // still announced from before the reboot
        }
        waits_.erase(wait);
        ended_[address] = Ended{End::SeenBack};
        changed_.notify_all();
        return true;
    }
    // Back after its wait ran out: it did come back, only later.
    auto ended = ended_.find(address);
    // The result stays false because no wait ends here; only lastEnd changes, from WaitRanOut to
    // SeenBack.
    if (ended != ended_.end() && ended->second.lost) {
        ended->second = Ended{End::SeenBack};
    }
    return false;
}

RebootWatch::End RebootWatch::lastEnd(const std::string& address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isRebootingLocked(address)) {
        return End::None;
    }
    auto ended = ended_.find(address);
    return ended == ended_.end() ? End::None : ended->second.how;
}

void RebootWatch::stop() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        // Taking the thread out under the lock leaves it to one caller to join, even if stop runs
        // twice. The join itself must happen unlocked, since run needs the lock to finish.
        // waitRanOut must not call stop: the thread would join itself.
        thread = std::move(thread_);
    }
    changed_.notify_all();
    if (thread) {
        thread->join();
    }
}

void RebootWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_ && !waits_.empty()) {
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [address, wait] : waits_) {
            next = std::min(next, wait.deadline);
        }
        const Clock::time_point now = Clock::now();
        if (next == Clock::time_point::max()) {
            changed_.wait(lock); // only devices about to be sent their command
            continue;
        }
        if (now < next) {
            changed_.wait_until(lock, next);
            continue;
        }
        std::vector<std::string> over;
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->second.deadline <= now) {
                over.push_back(it->first);
                // The loss goes along: a device lost before its deadline and found after it still
                // becomes SeenBack.
                ended_[it->first] = Ended{End::WaitRanOut, it->second.lost};
                it = waits_.erase(it);
            } else {
                ++it;
            }
        }
        // waitRanOut may call back into the watch, which would deadlock under the lock. The
        // expired waits are already erased and their addresses copied, so changes to waits_
        // meanwhile do no harm.
        lock.unlock();
        for (const std::string& address : over) {
            waitRanOut_(address);
        }
        lock.lock();
    }
    // Still under the lock that saw waits_ empty, so a begin either finds the thread running and
    // is noticed by its loop, or starts a new one.
    running_ = false;
}

} // namespace zr::portal
