#pragma once

// Engine internals: devices rebooting after an update, by address.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zr::portal {

// A device that took its reboot command after an update is left alone, whichever of its products
// shows it, until discovery has lost it and found it again, or until its wait is over. It is kept
// by the device's address, apart from the product objects, so that products made anew for it (a
// Refresh of discovery) are held as well. A thread lives while waits are pending and tells each
// one that runs out. Thread-safe.
class RebootWatch {
public:
    using Clock = std::chrono::steady_clock;
    // How a device's latest wait ended.
    enum class End { None, SeenBack, WaitRanOut };

    // waitRanOut is called on the watch's thread, with no lock held, for each wait that runs out.
    explicit RebootWatch(std::function<void(const std::string& address)> waitRanOut);
    ~RebootWatch();
    RebootWatch(const RebootWatch&) = delete;
    RebootWatch& operator=(const RebootWatch&) = delete;

    // The device at address, registered under names, is about to be flashed, and then sent its
    // reboot command: from now on its loss counts towards its return. Discovery may lose it
    // while it flashes, or have lost it before: a device it no longer announces when it takes the
    // command has been lost already, and one found again before the command is held once more.
    void expect(const std::string& address, const std::vector<std::string>& names);
    // It took the command: it is rebooting, and its wait ends at deadline.
    void begin(const std::string& address, Clock::time_point deadline);
    // It was not sent the command, or did not take it.
    void cancel(const std::string& address);
    bool isRebooting(const std::string& address) const;
    // The device at address is lost: discovery no longer announces it or, with unanswered (when
    // the request was made), it did not answer, while discovery may still announce it from
    // before. A device that only does not answer while it flashes is still announced when it
    // takes its command, so only a request made once it has taken it counts: one under way then
    // cannot tell the flash from the reboot.
    void lost(const std::string& address, std::optional<Clock::time_point> unanswered);
    // The same for a device known by name only: its product is gone meanwhile.
    void lostNamed(const std::string& name, std::optional<Clock::time_point> unanswered);
    // Discovery has found a device at address, under name: true when that ends its wait, which it
    // does once the device has taken its command and has been lost since it was last found.
    bool found(const std::string& address, const std::string& name);
    // None while the device reboots, and when it never had a wait.
    End lastEnd(const std::string& address) const;
    // Ends the thread; nothing is told afterwards.
    void stop();

private:
    struct Wait {
        Clock::time_point deadline = Clock::time_point::max();
        bool rebooting = false; // took the command; until then, only expected to
        Clock::time_point begun;
        bool lost = false; // since it was last found
        std::set<std::string> names;
    };
    struct Ended {
        End how = End::None;
        bool lost = false; // a wait that ran out still gives way to the device's return
    };

    void run();
    void noteLost(const std::string& address, std::optional<Clock::time_point> unanswered);
    bool isRebootingLocked(const std::string& address) const;

    const std::function<void(const std::string&)> waitRanOut_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Wait> waits_;
    std::map<std::string, Ended> ended_;
    // Devices that discovery no longer announced when last heard of, with or without a wait.
    std::set<std::string> gone_;
    bool running_ = false; // the thread has not yet decided to end
    bool stopped_ = false;
    std::unique_ptr<std::thread> thread_;
};

} // namespace zr::portal
