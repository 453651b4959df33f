/*
 * Drives a Manager from start to destruction without a discovery daemon. The tests play discovery
 * themselves by calling service_resolved and service_removed on a BrowserListener, then look at
 * the result from three sides: the products in the engine, the requests a FakeDevice recorded, and
 * the number of live pinger threads. The listener is held apart from the Manager, so it can still
 * be called after the Manager has gone.
 */
#include "Manager.h"
#include "ManagerPinger.h"

#include "DeviceProtocol.h"
#include "ManagerSupport.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/LogCapture.h"
#include "fixtures/Threads.h"
#include "fixtures/Watchdog.h"
#include "support/Log.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBrowseError = "DNSServiceBrowse() failed (-65563).";

// Counts pings: the pinger asks with HEAD, while the status questions counted below are GETs.
size_t headRequests(const fixtures::FakeDevice& device) {
    return device.requests().count(
        [](const fixtures::RecordedRequest& r) { return r.method == "HEAD"; });
}

size_t statusQueries(const fixtures::FakeDevice& device) {
    return device.requests().count([](const fixtures::RecordedRequest& r) {
        // rfind with position 0 matches only at the start, so a status path followed by a query
        // string counts too.
        return r.method == "GET" && r.path.rfind(kStatusPath, 0) == 0;
    });
}

// Reports the device under the given name on the calling thread; the entries from orvenTxt make
// the engine take it as an ORVEN.
void resolve(Manager::BrowserListener& listener, const std::string& name,
             const fixtures::FakeDevice& device) {
    listener.service_resolved(1, name.c_str(), "_http._tcp.", "device.local.",
                              device.address().c_str(), 80, fixtures::orvenTxt());
}

TEST(Manager, StartWithoutDaemonLogsEachBrowseAndKeepsItsSoftware) {
    fixtures::ManagerEnvironment environment;
    fixtures::LogCapture log;
    Manager manager;
    manager.start();

    // Each start tries three browses, and each fails because the bus address leads to a socket
    // nobody serves. The restart below tries them again, which makes six.
    EXPECT_EQ(log.count(kBrowseError), 3u);
    for (const auto& line : log.lines()) {
        if (line.text.find(kBrowseError) != std::string::npos) {
            EXPECT_EQ(line.priority, zr::log::Error);
        }
    }
    const struct {
        const char* name;
        const char* type;
    } own[] = {{"REDazera", id::REDAZERA}, {"VAZuzirovad", id::VAZUZIROVAD}};
    for (const auto& product : own) {
        SCOPED_TRACE(product.name);
        ProductPtr found = manager.core()->findProduct(product.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->type(), product.type);
        EXPECT_EQ(found->location(), "");
        EXPECT_EQ(found->instances(), 1);
    }

    manager.restart();
    EXPECT_EQ(log.count(kBrowseError), 6u);
    for (const auto& product : own) {
        SCOPED_TRACE(product.name);
        ProductPtr found = manager.core()->findProduct(product.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->instances(), 2) << "registered again, counted as a further instance";
    }
}

// Only "zeroconf_ext" exactly 1 makes the pinger: it then pings every device discovery reports
// and stops with the last one reported gone.
TEST(Manager, PingerOnlyWhenZeroconfExtIsOne) {
    const struct {
        const char* line;
        bool pinger;
    } cases[] = {
        {"", false},
        {"zeroconf_ext=0", false},
        {"zeroconf_ext=2", false},
        {"zeroconf_ext=yes", false},
        {"zeroconf_ext=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fixtures::ManagerEnvironment environment({c.line});
        // A pause of 10 ms between cycles and a limit of 500 ms per request, set before the
        // Manager can make its pinger.
        Manager::Pinger::ScopedIntervals fast({10ms, 500ms});
        fixtures::FakeDevice device;
        Manager manager;
        auto listener = boost::make_shared<Manager::BrowserListener>(&manager);

        resolve(*listener, "Orven", device);
        ASSERT_TRUE(manager.core()->findProduct("Orven"));
        EXPECT_EQ(fixtures::liveThreads("pinger"), c.pinger ? 1u : 0u);
        if (c.pinger) {
            // Waiting for a ping before the removal shows that the thread really works, not merely
            // that it exists.
            EXPECT_TRUE(device.requests().waitFor(fixtures::requestTo("HEAD", "/"), 10s));
        }

        listener->service_removed(1, "Orven", "_http._tcp.");
        EXPECT_FALSE(manager.core()->findProduct("Orven"));
        EXPECT_EQ(fixtures::liveThreads("pinger"), 0u) << "the last device gone stops it";
        if (!c.pinger) {
            // Only HEAD requests are counted, since the report itself may have put questions to
            // the device.
            EXPECT_EQ(headRequests(device), 0u);
        }
    }
}

// A restart empties the window and the pinger's list alike: a device that still answers but that
// discovery does not report again asks for no further restarts.
TEST(Manager, RestartEmptiesThePingersList) {
    fixtures::ManagerEnvironment environment({"zeroconf_ext=1"});
    Manager::Pinger::ScopedIntervals fast({10ms, 10s});
    fixtures::FakeDevice device;
    Manager manager;
    auto listener = boost::make_shared<Manager::BrowserListener>(&manager);
    resolve(*listener, "Orven", device);
    // The restart has to meet a pinger already at work on the device, or an empty list afterwards
    // would prove little.
    ASSERT_TRUE(device.requests().waitFor(fixtures::requestTo("HEAD", "/"), 10s));

    manager.restart();
    EXPECT_FALSE(manager.core()->findProduct("Orven"));
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u) << "no device left to watch";

    resolve(*listener, "Orven", device);
    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u) << "reported again, watched again";
}

// A report that is under way when the Manager goes runs to its end into the engine before the
// engine goes, its identity questions abandoned; from then on reports are dropped, though the
// listener lives on.
TEST(Manager, DestructionWaitsForTheReportUnderWayThenDropsReports) {
    fixtures::ManagerEnvironment environment({"zeroconf_ext=1"});
    // Long enough that the question under way cannot end by itself, however slow the machine,
    // before the destruction abandons it: a question that timed out first lets the next one go.
    EngineLimits limits = kEngineLimits;
    limits.deviceRequest = {1s, 60s, 120s, 64 * kKiB};
    ScopedEngineLimits patientQuestions(limits);
    Manager::Pinger::ScopedIntervals fast({10ms, 300ms});
    fixtures::EngineRecorder recorder;
    fixtures::FakeDevice silent;
    silent.setSilent(true);
    fixtures::FakeDevice later;

    auto manager = std::make_unique<Manager>();
    manager->core()->addListener(&recorder);
    auto listener = boost::make_shared<Manager::BrowserListener>(manager.get());
    // The report blocks on the silent device, so it runs on a thread of its own while this one
    // destroys the Manager.
    std::thread pollThread([&] { resolve(*listener, "Silent", silent); });
    // Any recorded request will do: it proves that the report is inside its question, so the
    // destruction cannot come before it.
    ASSERT_TRUE(
        silent.requests().waitFor([](const fixtures::RecordedRequest&) { return true; }, 10s));

    const auto destroying = std::chrono::steady_clock::now();
    // Returns only when the report has ended. With a limit of 60 s on the question, finishing in
    // about 3 s means it was cut off.
    manager.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroying, fixtures::leeway(3s))
        << "the question under way was abandoned, not waited for";
    EXPECT_EQ(statusQueries(silent), 1u) << "the question under way was abandoned, no other asked";
    // Checked before the join, so that it is the destruction, not the join, that is shown to have
    // waited for the report. The recorder is declared before the Manager and can still be read.
    EXPECT_EQ(recorder.count(fixtures::EngineRecorder::Kind::ProductAdded, "Silent"), 1u)
        << "the report reached the engine before it went";
    pollThread.join();

    // Neither a new device nor the removal of a known one may add an event or send a request now,
    // so both counts must stand still.
    const size_t before = recorder.events().size();
    resolve(*listener, "Later", later);
    listener->service_removed(1, "Silent", "_http._tcp.");
    EXPECT_EQ(later.requests().all().size(), 0u);
    EXPECT_EQ(recorder.events().size(), before);
}

TEST(Manager, UidIsEmptyUntilGiven) {
    fixtures::ManagerEnvironment environment;
    Manager manager;
    // Before setUid the result is an empty string, not null, so callers can use it as a C string
    // at once.
    ASSERT_NE(manager.uid(), nullptr);
    EXPECT_STREQ(manager.uid(), "");
    manager.setUid("A-17");
    EXPECT_STREQ(manager.uid(), "A-17");
}

} // namespace
} // namespace zr::portal
