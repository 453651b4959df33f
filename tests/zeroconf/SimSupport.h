/*
 * Gives the discovery tests a common fixture, a recording browse listener and helpers that find
 * and answer simulated requests. The test thread plays the daemon: opened() waits until the poll
 * thread has issued a request, and a reply sent to its id travels back to the listener. The
 * recorder stores what arrives under a mutex and wakes waiting tests. After each test the fixture
 * demands that requests and poll threads are gone, so clients and handles must be released before
 * the test body returns.
 */
#pragma once

// Shared by the discovery tests that run against the simulated backend.

#include "zeroconf/zeroconf.h"

#include "fixtures/LogCapture.h"
#include "fixtures/Threads.h"
#include "fixtures/Watchdog.h"
#include "fixtures/dnssd_sim/DnssdSim.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace fixtures {

using namespace std::chrono_literals;
using Kind = dnssd_sim::Kind;
using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

struct ResolvedService {
    uint32_t interface_index;
    std::string name, regtype, host, address;
    uint16_t port;
    Strings txt;
};

// Written on the poll thread and read by the test thread; the getters return copies, so results
// can be inspected without holding the lock.
class BrowseRecorder : public zeroconf::browser_listener {
public:
    void service_resolved(uint32_t interface_index, const char* name, const char* regtype,
                          const char* host, const char* address, uint16_t port,
                          const Strings& txt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        resolved_.push_back({interface_index, name, regtype, host, address, port, txt});
        changed_.notify_all();
        if (on_resolved) {
            on_resolved();
        }
    }
    void service_removed(uint32_t, const char* name, const char*) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removed_.push_back(name);
            changed_.notify_all();
        }
        // Called after the inner block has released the mutex, so this hook may itself use
        // removed() or waitRemoved().
        if (on_removed) {
            on_removed();
        }
    }

    std::vector<ResolvedService> resolved() {
        std::lock_guard<std::mutex> lock(mutex_);
        return resolved_;
    }
    Strings removed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return removed_;
    }
    // Counts everything recorded since construction, not just new arrivals: to await a second
    // service, pass 2. False means the time ran out.
    bool waitResolved(size_t count, std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return resolved_.size() >= count; });
    }
    bool waitRemoved(size_t count, std::chrono::milliseconds timeout = kWaitLimit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return removed_.size() >= count; });
    }

    // Set the hooks before browsing starts, because assigning them takes no lock while the poll
    // thread may be reading them.
    std::function<void()> on_resolved;
    std::function<void()> on_removed;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ResolvedService> resolved_;
    Strings removed_;
};

inline boost::shared_ptr<zeroconf::client> newClient(int index = -1) {
    return boost::shared_ptr<zeroconf::client>(zeroconf::create_client(index));
}

inline Bytes ipv4(int a, int b, int c, int d) {
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
            static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
}

// The oldest open request of a kind with that name, waiting for the poll thread to open it.
inline dnssd_sim::Request opened(Kind kind, const std::string& name = "") {
    // An empty name accepts the first request of the kind. On timeout the expectation fails
    // without stopping the test, and a default-constructed request is returned.
    dnssd_sim::Request found;
    bool ok = waitUntil([&] {
        for (const auto& request : dnssd_sim::openRequests(kind)) {
            if (name.empty() || request.name == name) {
                found = request;
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(ok) << "no request named " << name;
    return found;
}

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dnssd_sim::reset();
        // Sanitizer runtimes start a helper thread with the first thread of the process.
        std::thread([] {}).join();
        // Taken after the dummy thread has been joined, so a helper thread it brought along counts
        // as part of the baseline.
        baseline_threads_ = liveThreads();
    }
    void TearDown() override {
        EXPECT_TRUE(dnssd_sim::waitForNoRequests()) << "requests left open";
        EXPECT_TRUE(waitUntil([&] { return liveThreads() <= baseline_threads_; }))
            << "a poll thread is left";
        // A client destroyed on its poll thread logs before that thread ends; taking the
        // capture's lock orders those lines before the capture goes.
        log_.lines();
    }

    // Answers the resolution of an instance, then the address query of its host.
    void resolveThrough(const std::string& instance, const std::string& fullname,
                        const std::string& host, uint16_t port, const Bytes& txt,
                        const Bytes& address) {
        // The host query exists only once the resolve reply has been processed, so the second
        // opened() must follow the first reply. The port is given in host order and converted
        // here.
        dnssd_sim::resolveReply(opened(Kind::resolve, instance).id, fullname, host, htons(port),
                                txt);
        dnssd_sim::queryReply(opened(Kind::query, host).id, address);
    }

    fixtures::LogCapture log_;
    size_t baseline_threads_ = 0;
};

} // namespace fixtures
