// Discovery benchmark, run inside the test network namespace against the harness's daemon
// (run-dnssd-bench.sh): publishes 200 services, then times our browse until all are resolved
// against `avahi-browse -r -t` on the same set in the same run, and measures the CPU our poll
// thread uses while idle.

#include "zeroconf/zeroconf.h"

#include "fixtures/ChildProcess.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServices = 200;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Keeps names in a set, so an instance reported more than once, for example on several interfaces,
// counts once towards wait().
class Counter : public zeroconf::browser_listener {
public:
    void service_resolved(uint32_t, const char* name, const char*, const char*, const char*,
                          uint16_t, const std::vector<std::string>&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.insert(name);
        changed_.notify_all();
    }
    void service_removed(uint32_t, const char*, const char*) override {}
    bool wait(size_t count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return names_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> names_;
};

// Runs avahi-browse to its end; returns the number of resolved lines of our services.
int avahiBrowse() {
    // The options ask for resolved, machine-readable output and an exit once the known services
    // are listed.
    const fixtures::ToolResult browse =
        fixtures::runTool({"avahi-browse", "-rpt", "_ravenna._sub._http._tcp"});
    // The -1 can never equal the expected count, so main() treats a failed run like an incomplete
    // one.
    if (browse.exitCode < 0) {
        return -1;
    }
    std::istringstream lines(browse.output);
    int resolved = 0;
    for (std::string line; std::getline(lines, line);) {
        // In parsable output a resolved service starts with "=;", and rfind from position 0 tests
        // just that prefix. Lines are counted, not names, so a service listed on two interfaces
        // would count twice and fail the exact comparison in main().
        resolved += line.rfind("=;", 0) == 0 && line.find("bench-") != std::string::npos;
    }
    return resolved;
}

// Linux lists each thread of the process as a numeric directory here; the dot entries are skipped.
// If the directory cannot be opened, the set is empty.
std::set<int> tasks() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(atoi(entry->d_name));
            }
        }
        closedir(dir);
    }
    return ids;
}

// User plus system time of one thread, in seconds.
double threadCpu(int tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name in parentheses may contain spaces or brackets, so parsing starts behind the
    // last ')' and its space, which is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) {
            utime = std::stol(field);
        } else if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    // The kernel reports clock ticks: at 100 ticks per second, 150 ticks are 1.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Sorts its own copy and needs at least one value; of 0.9, 0.5 and 0.7 it returns 0.7.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main() {
    auto publisher = boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
    // Callbacks on the poll thread increment this by reference. It is declared before the
    // services, so it is destroyed after them.
    std::atomic<int> registered{0};
    std::vector<boost::shared_ptr<zeroconf::service>> services;
    for (int i = 0; i < kServices; ++i) {
        // The handles stay in the vector because dropping one would withdraw its service in the
        // middle of the measurement.
        services.push_back(publisher->register_service(
            "bench-" + std::to_string(i), "_http._tcp", static_cast<uint16_t>(10000 + i),
            {"_ravenna"}, {"vendor=Velmora Technologies", "product=Vanto", "version=1.0"},
            [&](zeroconf::service::state s) {
                registered += s == zeroconf::service::state::registered;
            }));
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (registered < kServices && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (registered < kServices) {
        fprintf(stderr, "only %d of %d services registered\n", registered.load(), kServices);
        return 1;
    }

    std::vector<double> ours, reference;
    for (int round = 0; round < 3; ++round) {
        auto started = Clock::now();
        int found = avahiBrowse();
        reference.push_back(seconds(Clock::now() - started));
        // Compared exactly, as a time for a partial or doubled set would not be comparable with
        // ours.
        if (found != kServices) {
            fprintf(stderr, "avahi-browse resolved %d of %d\n", found, kServices);
            return 1;
        }

        auto client = boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
        auto counter = boost::make_shared<Counter>();
        // The clock restarts after the client exists, so starting its poll thread is not part of
        // our time.
        started = Clock::now();
        auto browser = client->browse("", "_http._tcp", "_ravenna", counter, false);
        if (!counter->wait(kServices, std::chrono::seconds(60))) {
            fprintf(stderr, "our browse did not resolve all services\n");
            return 1;
        }
        ours.push_back(seconds(Clock::now() - started));
    }
    printf("resolve %d services: ours %.3f s, avahi-browse -r %.3f s (medians of 3), "
           "ratio ours/reference %.2f\n",
           kServices, median(ours), median(reference), median(ours) / median(reference));

    // The poll thread has no accessible id, so it is found as the thread that appears between two
    // listings; the publisher's thread is already in the first.
    std::set<int> before = tasks();
    auto idle = boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int pollThread = 0;
    for (int tid : tasks()) {
        if (!before.count(tid)) {
            pollThread = tid;
        }
    }
    auto counter = boost::make_shared<Counter>();
    auto browser = idle->browse("", "_http._tcp", "_ravenna", counter, false);
    counter->wait(kServices, std::chrono::seconds(60));
    // Lets the work after the last resolution settle, so that the ten seconds that follow measure
    // idling only.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpuBefore = threadCpu(pollThread);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // CPU time is cumulative, hence the difference: 0.05 s over the 10 s prints as 0.50%.
    double cpu = threadCpu(pollThread) - cpuBefore;
    printf("idle poll thread over 10 s with one browse of %d services: %.3f s CPU (%.2f%%)\n",
           kServices, cpu, cpu / 10.0 * 100.0);
    return 0;
}
