/*
 * Covers service registration against the simulated backend: what the request carries, how replies
 * become states, and how the waiting variant ends. A test registers through a client, picks up the
 * request with opened(), injects a reply and then checks the callback, the log or the exception.
 * Callbacks run on the poll thread, so outcomes are collected under a mutex and awaited. A
 * blocking registration runs in std::async, leaving the test thread free to answer it.
 */
#include "SimSupport.h"

#include "bonjour_client.h"

#include <future>

namespace {

using namespace fixtures;
using State = zeroconf::service::state;
using Registration = SimTest;

// Collects the states a registration reports. The callback holds a bare pointer to this object, so
// it must be declared before the service handle and outlive it.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<State> states;

    boost::function<void(State)> callback() {
        return [this](State s) {
            std::lock_guard<std::mutex> lock(mutex);
            states.push_back(s);
            changed.notify_all();
        };
    }
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate runs under the lock, so a state pushed before the wait began is seen too;
        // after five seconds without enough states the result is false.
        return changed.wait_for(lock, 5s, [&] { return states.size() >= count; });
    }
};

TEST_F(Registration, RequestCarriesTypeSubtypesPortAndTxt) {
    struct Case {
        Strings subtypes;
        const char* regtype;
    };
    const Case cases[] = {{{"_a", "_b"}, "_http._tcp,_a,_b"}, {{}, "_http._tcp"}};
    auto client = newClient();
    Outcomes outcomes;
    for (const Case& c : cases) {
        auto service = client->register_service("Name", "_http._tcp", 8080, c.subtypes,
                                                {"a=1", "", "bb=2"}, outcomes.callback());
        ASSERT_TRUE(service);
        auto request = opened(Kind::registration);
        EXPECT_EQ(request.regtype, c.regtype);
        EXPECT_EQ(request.name, "Name");
        // Without automatic renaming the daemon reports a name conflict instead of choosing
        // another name, which is what makes the collision state reachable.
        EXPECT_EQ(request.flags, static_cast<DNSServiceFlags>(kDNSServiceFlagsNoAutoRename));
        // The port must be in network byte order: 8080 is 0x1F90, so 0x1F comes first in memory on
        // hosts of either endianness.
        const auto* port = reinterpret_cast<const unsigned char*>(&request.port);
        EXPECT_EQ(port[0], 0x1F);
        EXPECT_EQ(port[1], 0x90);
        // Each entry follows its length byte, 3 for a=1 and 4 for bb=2; the empty entry between
        // them leaves no byte.
        EXPECT_EQ(request.txt, (Bytes{3, 'a', '=', '1', 4, 'b', 'b', '=', '2'}));
    }
}

TEST_F(Registration, RepliesSetTheStateAndReachTheCallback) {
    struct Case {
        DNSServiceErrorType code;
        State state;
        const char* logged;
    };
    const Case cases[] = {
        {kDNSServiceErr_NoError, State::registered, nullptr},
        {kDNSServiceErr_NameConflict, State::name_collision,
         "bonjour_service failed name collision (-65548)\n"},
        {kDNSServiceErr_Unknown, State::failed, "bonjour_service failed (-65537)\n"},
    };
    auto client = newClient();
    for (const Case& c : cases) {
        // Cleared per case, so a message from an earlier row cannot satisfy this one.
        log_.clear();
        Outcomes outcomes;
        auto service = client->register_service("S", "_http._tcp", 80, {}, {}, outcomes.callback());
        dnssd_sim::registerReply(opened(Kind::registration).id, c.code);
        ASSERT_TRUE(outcomes.wait(1));
        EXPECT_EQ(outcomes.states[0], c.state);
        if (c.logged) {
            EXPECT_TRUE(log_.contains(c.logged));
        }
        service.reset();
        EXPECT_TRUE(dnssd_sim::waitForNoRequests()) << "the handle kept its request";
    }
}

TEST_F(Registration, NameLengthLimitIsLoggedButNotEnforced) {
    auto client = newClient();
    Outcomes outcomes;
    // A DNS label holds at most 63 bytes. Both lengths must give a handle, but only 64 may log the
    // complaint.
    for (size_t length : {63u, 64u}) {
        log_.clear();
        auto service = client->register_service(std::string(length, 'n'), "_http._tcp", 80, {}, {},
                                                outcomes.callback());
        EXPECT_TRUE(service);
        EXPECT_EQ(log_.count("is too long(64) should be < 64\n"), length == 64 ? 1u : 0u);
    }
}

TEST_F(Registration, RefusalGivesAnEmptyHandleAndALogLine) {
    auto client = newClient();
    Outcomes outcomes;
    dnssd_sim::failNext(Kind::registration, kDNSServiceErr_BadParam);
    auto service = client->register_service("Name", "_http._tcp", 80, {}, {}, outcomes.callback());
    EXPECT_FALSE(service);
    EXPECT_TRUE(log_.contains("[0] Name  _http._tcp; runtime error Could not register service "
                              "\"Name\" (-65540).\n"));
}

TEST_F(Registration, WaitingReturnsOnceRegisteredAndIgnoresLaterReplies) {
    auto client = newClient();
    auto waiting = std::async(std::launch::async, [&] {
        return zeroconf::register_service_and_wait(client, "W", "_http._tcp", 80, {}, {}, {});
    });
    int id = opened(Kind::registration).id;
    dnssd_sim::registerReply(id, kDNSServiceErr_NoError);
    auto service = waiting.get();
    ASSERT_TRUE(service);
    // The wait is over by now, so this reply tests that the callback left behind still works. The
    // log line proves that it was processed before the absence of an exception is checked.
    dnssd_sim::registerReply(id, kDNSServiceErr_NameConflict);
    EXPECT_TRUE(waitUntil([&] { return log_.contains("name collision"); }));
    EXPECT_FALSE(log_.contains("exception in DNSServiceProcessResult"));
}

TEST_F(Registration, WaitingThrowsOnCollisionRefusalOrSilence) {
    struct Case {
        const char* what;
        std::function<void()> stage;
    };
    // The last row opens the request but never answers it, so its error can only come from the
    // time limit and not from a refusal.
    const Case cases[] = {
        {"collision", [] { dnssd_sim::registerReply(opened(Kind::registration).id, -65548); }},
        {"refused", [] {}},
        {"no answer within the bound", [] { opened(Kind::registration); }},
    };
    // Shortens the limit for the silent case; the setting outlives this test, hence the reset to
    // 20 s at the end.
    zeroconf::detail::set_registration_wait(300ms);
    auto client = newClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refusal has to be armed before the async call starts, since that call may reach the
        // backend at once; its stage therefore has nothing to do.
        if (std::string(c.what) == "refused") {
            dnssd_sim::failNext(Kind::registration, kDNSServiceErr_BadParam);
        }
        auto waiting = std::async(std::launch::async, [&] {
            return zeroconf::register_service_and_wait(client, "W", "_http._tcp", 80, {}, {}, {});
        });
        c.stage();
        try {
            waiting.get();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Service registration failed.");
        }
        EXPECT_TRUE(dnssd_sim::waitForNoRequests()) << "the registration was not withdrawn";
    }
    zeroconf::detail::set_registration_wait(20s);
}

} // namespace
