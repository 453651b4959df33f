/*
 * Checks IPv4 host-name lookups against the simulated DNS-SD backend: the test opens a lookup
 * through a client, feeds replies into the request it caused and compares the strings its listener
 * recorded. Replies arrive on the client's poll thread, so the listener guards its events with a
 * mutex and the test waits for them. Dropping the lookup handle must close the request.
 */
#include "SimSupport.h"

namespace {

using namespace fixtures;
using Hostname = SimTest;

class HostListener : public zeroconf::hostname_browser_listener {
public:
    void hostname_resolved(uint32_t index, const char* host, const char* address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("+" + std::to_string(index) + " " + host + " " + address);
    }
    void hostname_removed(uint32_t index, const char* host) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("-" + std::to_string(index) + " " + host);
    }
    Strings events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    Strings events_;
};

TEST_F(Hostname, AddressesComeAndGoForTheNameAskedFor) {
    struct Case {
        const char* asked;
        Strings expected;
    };
    // Five replies go in per case. An exact, case-sensitive match on the asked name yields three
    // events, while the empty name also admits DEV.local. and yields four. The fe80::1 reply shows
    // up as an event with an empty address, the error reply as none.
    const Case cases[] = {
        {"dev.local.", {"+2 dev.local. 192.168.1.20", "+2 dev.local. ", "-2 dev.local."}},
        {"",
         {"+2 dev.local. 192.168.1.20", "+2 dev.local. ", "+2 DEV.local. 10.0.0.1",
          "-2 dev.local."}},
    };
    auto client = newClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        auto listener = boost::make_shared<HostListener>();
        auto lookup = client->resolve_hostname(c.asked, listener);
        ASSERT_TRUE(lookup);
        auto request = opened(Kind::address);
        EXPECT_EQ(request.protocol, static_cast<DNSServiceProtocol>(kDNSServiceProtocol_IPv4));
        EXPECT_EQ(request.flags, static_cast<DNSServiceFlags>(kDNSServiceFlagsReturnIntermediates));
        dnssd_sim::addressReply(request.id, "dev.local.", "192.168.1.20", true, 0, 2);
        dnssd_sim::addressReply(request.id, "dev.local.", "fe80::1", true, 0, 2);
        dnssd_sim::addressReply(request.id, "DEV.local.", "10.0.0.1", true, 0, 2);
        dnssd_sim::addressReply(request.id, "dev.local.", "", true, -65537, 2);
        dnssd_sim::addressReply(request.id, "dev.local.", "", false, 0, 2);
        // The removal is sent last, so reaching the expected count means the replies before it
        // have been handled.
        EXPECT_TRUE(waitUntil([&] { return listener->events().size() == c.expected.size(); }));
        EXPECT_EQ(listener->events(), c.expected);
        EXPECT_TRUE(log_.contains("] Hostname Resolved dev.local. -> 192.168.1.20\n"));
        EXPECT_TRUE(log_.contains("zeroconf_category: errorCode = -65537\n"));
        lookup.reset();
        EXPECT_TRUE(dnssd_sim::waitForNoRequests()) << "the lookup outlived its handle";
    }
}

TEST_F(Hostname, RefusedLookupGivesAnEmptyHandle) {
    auto client = newClient();
    dnssd_sim::failNext(Kind::address, kDNSServiceErr_BadParam);
    EXPECT_FALSE(client->resolve_hostname("", boost::make_shared<HostListener>()));
    // The client was made with index -1, yet the line shows [0], the DNS-SD value for all
    // interfaces.
    EXPECT_TRUE(log_.contains("[0]   ; runtime error DNSServiceGetAddrInfo() failed (-65540).\n"));
}

} // namespace
