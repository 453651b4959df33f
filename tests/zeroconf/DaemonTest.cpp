// Against a real avahi-daemon on the loopback of the test network namespace (the CTest fixture
// starts it). Each test uses names and host addresses of its own: cases run in parallel.

#include "zeroconf/zeroconf.h"

#include "dnssd/dnssd.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using Child = fixtures::ChildProcess;

// Runs a command to its end and returns what wait() gives, 0 for success; its output is dropped
// unless a file is named.
int run(const Strings& args, const std::string& output = "/dev/null") {
    return Child(args, output).wait();
}

struct Resolved {
    std::string name, regtype, host, address;
    uint16_t port = 0;
    Strings txt;
};

// Keeps what the client reports for the test thread to wait on. The callbacks run on the poll
// thread, so each member is guarded by the mutex. Both waits look at everything recorded so far,
// so an event that arrives before the wait begins still counts.
class Listener : public zeroconf::browser_listener {
public:
    void service_resolved(uint32_t, const char* name, const char* regtype, const char* host,
                          const char* address, uint16_t port, const Strings& txt) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A later report for the same name replaces the earlier one, so a waiter gets the newest
        // data.
        resolved_[name] = {name, regtype, host, address, port, txt};
        changed_.notify_all();
    }
    void service_removed(uint32_t, const char* name, const char*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        removed_.push_back(name);
        changed_.notify_all();
    }

    bool waitResolved(const std::string& name, Resolved& out,
                      std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under the lock before sleeping, which covers a report that came
        // earlier and wakeups for other names.
        if (!changed_.wait_for(lock, timeout, [&] { return resolved_.count(name) != 0; })) {
            return false;
        }
        out = resolved_[name];
        return true;
    }
    bool waitRemoved(const std::string& name, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(removed_.begin(), removed_.end(), name) != removed_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Resolved> resolved_;
    Strings removed_;
};

// Records the latest host name report. A non-empty address marks that one has arrived, so host and
// address are set together under the lock.
class HostListener : public zeroconf::hostname_browser_listener {
public:
    void hostname_resolved(uint32_t, const char* host, const char* address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        host_ = host;
        address_ = address;
        changed_.notify_all();
    }
    void hostname_removed(uint32_t, const char*) override {}

    bool wait(std::string& host, std::string& address) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return !address_.empty(); })) {
            return false;
        }
        host = host_;
        address = address_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string host_, address_;
};

boost::shared_ptr<zeroconf::client> newClient() {
    // The shared pointer takes ownership; the client goes with its last holder.
    return boost::shared_ptr<zeroconf::client>(zeroconf::create_client(-1));
}

// The process id keeps names of tests that run in parallel processes apart, for example
// "Registered-4711" in process 4711.
std::string unique(const std::string& stem) {
    return stem + "-" + std::to_string(getpid());
}

class Daemon : public ::testing::Test {
protected:
    // Points D-Bus at the fixture's private bus instead of the system's. It has to be set before a
    // test opens its first request, and it replaces a value already in the environment.
    void SetUp() override { setenv("DBUS_SYSTEM_BUS_ADDRESS", REDAZERA_DNSSD_BUS, 1); }
};

TEST_F(Daemon, PublishedServiceResolvesAndIsRemovedForEachSubtype) {
    struct Case {
        const char* subtype;
        int address; // 127.0.0.N of the publisher's host
    };
    const Case cases[] = {
        {"_ravenna", 11}, {"_velmora_dante_zman", 12}, {"_velmora_maintenance", 13}};
    auto client = newClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtype);
        std::string host = "dev" + std::to_string(c.address) + "-" + std::to_string(getpid());
        std::string ip = "127.0.0." + std::to_string(c.address);
        // The space, the dot and the backslash are characters the daemon escapes in a full service
        // name, so an equal name in the report shows that the way back through unescaping works.
        std::string name = unique(std::string("Studio A. back\\slash ") + c.subtype);
        auto listener = boost::make_shared<Listener>();
        // The browse starts before anything is published, so the service has to arrive as a live
        // event.
        auto browser = client->browse("", "_http._tcp", c.subtype, listener, false);

        // Publishes the address record for a host name of its own; -R leaves out the reverse
        // entry. The service below refers to that host, so both processes have to keep running:
        // the daemon withdraws a record when its publisher disconnects.
        Child address({"avahi-publish", "-a", "-R", host + ".local", ip});
        Child service({"avahi-publish", "-s", "-H", host + ".local",
                       std::string("--subtype=") + c.subtype + "._sub._http._tcp", name,
                       "_http._tcp", "8080", "vendor=Velmora Technologies", "product=Vanto",
                       "flag"});
        Resolved r;
        ASSERT_TRUE(listener->waitResolved(name, r));
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.regtype, "_http._tcp.");
        EXPECT_EQ(r.host, host + ".local.");
        EXPECT_EQ(r.address, ip);
        EXPECT_EQ(r.port, 8080);
        // An entry without an equals sign, "flag", comes through unchanged and in its place.
        EXPECT_EQ(r.txt, (Strings{"vendor=Velmora Technologies", "product=Vanto", "flag"}));

        // Ending the publisher withdraws the service, which has to reach the listener as a
        // removal.
        service.stop();
        EXPECT_TRUE(listener->waitRemoved(name));
    }
}

TEST_F(Daemon, RegistrationIsFoundAndASecondOneCollides) {
    auto client = newClient();
    std::string name = unique("Registered");
    // Returns once the daemon has accepted the name. The handle is kept to the end of the test,
    // because the collisions below need the name to stay taken.
    auto registration = zeroconf::register_service_and_wait(
        client, name, "_http._tcp", 8123, {"_ravenna"}, {"vendor=Velmora Technologies", "x=1"}, {});
    ASSERT_TRUE(registration);

    std::string out = std::string(::testing::TempDir()) + "/browse-" + std::to_string(getpid());
    std::string lines;
    {
        // Not to the end of a complete list (-t): a service of another test that goes while
        // avahi-browse resolves it can keep that list from ever completing. Line-buffered, so
        // that each line reaches the file as it comes.
        Child browse({"stdbuf", "-oL", "avahi-browse", "-rp", "_ravenna._sub._http._tcp"}, out);
        ASSERT_TRUE(browse.started());
        // avahi-browse does not end by itself here, so the file is read again until the line is
        // there. Lines starting with "=" are resolved services, in contrast to "+" for those
        // merely found. Leaving the block ends the child.
        EXPECT_TRUE(fixtures::waitUntil([&] {
            lines = fixtures::readFile(out);
            return lines.find("=;lo;IPv4;" + name + ";") != std::string::npos;
        }));
    }
    EXPECT_NE(lines.find("=;lo;IPv4;" + name + ";"), std::string::npos) << lines;
    EXPECT_NE(lines.find(";8123;"), std::string::npos) << lines;

    auto listener = boost::make_shared<Listener>();
    auto browser = client->browse("", "_http._tcp", "_ravenna", listener, false);
    Resolved r;
    ASSERT_TRUE(listener->waitResolved(name, r));
    EXPECT_EQ(r.port, 8123);
    EXPECT_EQ(r.txt, (Strings{"vendor=Velmora Technologies", "x=1"}));

    try {
        // Only the name and type clash: the port differs, so this is a different service that
        // wants a taken name. The blocking call turns the collision into an exception.
        zeroconf::register_service_and_wait(client, name, "_http._tcp", 8124, {}, {}, {});
        ADD_FAILURE() << "a second registration of the name succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Service registration failed.");
    }

    // Declared before the registration so that they are destroyed after it: its callback uses all
    // three and may run until the registration is released.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<zeroconf::service::state> states;
    auto second =
        client->register_service(name, "_http._tcp", 8125, {}, {}, [&](zeroconf::service::state s) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(s);
            changed.notify_all();
        });
    ASSERT_TRUE(second);
    // Being the last local, the lock is dropped before the registration is released. A callback
    // waiting for the mutex can therefore finish, and a release that waits for that callback does
    // not deadlock.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !states.empty(); }));
    // The collision has to be the first state reported, with no success before it.
    EXPECT_EQ(states.front(), zeroconf::service::state::name_collision);
}

TEST_F(Daemon, HostNameLookupGivesThePublishedAddress) {
    std::string host = "host21-" + std::to_string(getpid()) + ".local";
    Child address({"avahi-publish", "-a", "-R", host, "127.0.0.21"});
    auto client = newClient();
    auto listener = boost::make_shared<HostListener>();
    auto lookup = client->resolve_hostname(host, listener);
    ASSERT_TRUE(lookup);
    std::string reported, ip;
    ASSERT_TRUE(listener->wait(reported, ip));
    // The name comes back as it was asked for, without the final dot that the host of a resolved
    // service carries.
    EXPECT_EQ(reported, host);
    EXPECT_EQ(ip, "127.0.0.21");
}

// ---- the layer itself ------------------------------------------------------------------------

bool readable(int fd, int timeoutMs) {
    // poll() gives 1 when the descriptor is ready, 0 on timeout and -1 on error, so the last two
    // read as not readable. A hang-up also counts as ready, since poll() reports it unasked.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Filled by recordBrowse, which gets it as the context pointer, so it has to outlive the request.
// No lock is needed: replies run on the thread that calls DNSServiceProcessResult.
struct BrowseRecord {
    int calls = 0;
    DNSServiceErrorType error = 0;
    std::string name;
    bool releaseInside = false;
};

void recordBrowse(DNSServiceRef ref, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                  const char* name, const char*, const char*, void* context) {
    auto* record = static_cast<BrowseRecord*>(context);
    ++record->calls;
    record->error = error;
    record->name = name;
    // Freed from within its own reply, after which neither this function nor the caller may use
    // the reference again.
    if (record->releaseInside) {
        DNSServiceRefDeallocate(ref);
    }
}

TEST_F(Daemon, RepliesComeOnlyFromProcessingAndMayReleaseTheirRequest) {
    std::string name = unique("Layer");
    // A subtype of its own: the daemon may still announce the service of an earlier run, or of
    // another process, when this browse starts, and the first reply would be that one.
    const std::string subtype = "_layer" + std::to_string(getpid());
    Child service({"avahi-publish", "-s", name, "_http._tcp", "80",
                   "--subtype=" + subtype + "._sub._http._tcp"});
    BrowseRecord record;
    record.releaseInside = true;
    DNSServiceRef ref = nullptr;
    // Calls the layer directly, without the client and its poll thread, so nothing but the test
    // can process replies. The type has the same "type,subtype" form that the client builds.
    ASSERT_EQ(DNSServiceBrowse(&ref, 0, 0, ("_http._tcp," + subtype).c_str(), nullptr, recordBrowse,
                               &record),
              0);
    int fd = DNSServiceRefSockFD(ref);
    ASSERT_TRUE(readable(fd, 20000));
    // The reply is already waiting at this point. The pause would let a stray thread deliver it,
    // and the count must still be 0.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(record.calls, 0) << "a reply ran outside DNSServiceProcessResult";
    // Has to report success although the reply frees the reference in the middle of this call.
    // That is also why the test does not deallocate it at the end.
    EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.name, name);
}

TEST(DaemonAbsent, CallsFailWithServiceNotRunning) {
    // No bus listens at this path, so connecting fails. The test stands outside the Daemon fixture
    // because that would set the address of a running one.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/redazera-bus", 1);
    DNSServiceRef ref = nullptr;
    BrowseRecord record;
    EXPECT_EQ(DNSServiceBrowse(&ref, 0, 0, "_http._tcp", nullptr, recordBrowse, &record),
              kDNSServiceErr_ServiceNotRunning);
    // Creating a client works without a daemon; the failure appears with the first browse, where
    // -65563 is the same ServiceNotRunning that the direct call returned.
    auto client = newClient();
    try {
        client->browse("", "_http._tcp", "_ravenna", boost::make_shared<Listener>(), false);
        ADD_FAILURE() << "browse without a daemon succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DNSServiceBrowse() failed (-65563).");
    }
}

TEST(DaemonGone, EachRequestGetsOneErrorReplyThenItsSocketFallsSilent) {
    // A daemon of this test alone, in a network namespace of its own, so stopping it disturbs
    // no other test.
    std::string dir = std::string(::testing::TempDir()) + "/own-daemon-" + std::to_string(getpid());
    // The namespace of its own also keeps services of other tests away from this daemon.
    Strings harness = {REDAZERA_DNSSD_HARNESS, "start", dir, "--own-netns"};
    ASSERT_EQ(run(harness), 0);
    // Set once the harness has started the bus and before the first request connects to it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/bus.sock").c_str(), 1);

    BrowseRecord first, second;
    DNSServiceRef a = nullptr, b = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&a, 0, 0, "_http._tcp", nullptr, recordBrowse, &first), 0);
    ASSERT_EQ(DNSServiceBrowse(&b, 0, 0, "_http._tcp,_ravenna", nullptr, recordBrowse, &second), 0);
    // Nothing is published here, so the socket is quiet. Its becoming readable later can then be
    // put down to the daemon's end.
    EXPECT_FALSE(readable(DNSServiceRefSockFD(a), 300));

    run({REDAZERA_DNSSD_HARNESS, "stop", dir});
    for (auto [ref, record] : {std::pair{a, &first}, std::pair{b, &second}}) {
        int fd = DNSServiceRefSockFD(ref);
        ASSERT_TRUE(readable(fd, 10000));
        // The loss of the daemon is delivered as a reply: the callback receives the error, while
        // the processing call itself succeeds.
        EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_NoError);
        EXPECT_EQ(record->calls, 1);
        EXPECT_EQ(record->error, kDNSServiceErr_ServiceNotRunning);
        // After that one reply the socket must not stay readable, or a loop around select() would
        // wake for it without pause.
        EXPECT_FALSE(readable(fd, 300));
        // A further call returns the error directly and runs no callback, so the count stays at 1.
        EXPECT_EQ(DNSServiceProcessResult(ref), kDNSServiceErr_ServiceNotRunning);
        EXPECT_EQ(record->calls, 1);
        DNSServiceRefDeallocate(ref);
    }
}

} // namespace
