/*
 * Exercises service browsing against a simulated dnssd layer. A test starts a browse through the
 * client, injects an event for it, then answers the requests the client opens in response: an
 * added instance goes from browse to resolve to address query to listener, while a removal goes
 * from the browse straight to the listener. The client serves replies on its own poll thread, so
 * the tests wait on the recording listener, the log or the list of open requests before they
 * assert. Injected events name a request by its id, so that id has to be looked up first.
 */
#include "SimSupport.h"

#include "bonjour_browser.h"

namespace {

using namespace fixtures;

TEST(InstanceName, Unescape) {
    struct Case {
        const char* escaped;
        const char* name;
    };
    // A backslash takes either three decimal digits, a character code, or one literal character:
    // \032 is code 32, a space. An escape cut short (\12) or broken by a letter (\1x2) empties the
    // whole name instead of keeping the part before it. In \\032 the first backslash escapes the
    // second, so the digits after it stay plain text and must not turn into a space.
    const Case cases[] = {
        {"Studio\\.A", "Studio.A"}, {"My\\032Device", "My Device"},
        {"a\\\\b", "a\\b"},         {"Dev\\12", ""},
        {"Dev\\1x2", ""},           {"x\\\\\\.y", "x\\.y"},
        {"\\\\032", "\\032"},       {"plain", "plain"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zeroconf::unescape_service_name(c.escaped), c.name) << c.escaped;
    }
}

using Browse = SimTest;

TEST_F(Browse, RequestCarriesTypeSubtypeAndInterface) {
    struct Case {
        int index;
        const char* subtype;
        uint32_t expectedIndex;
        const char* regtype;
    };
    // Index -1 becomes 0, which dnssd takes as any interface; other values pass unchanged. The
    // subtype is appended to the type after a comma, and an empty one must not leave a trailing
    // comma behind.
    const Case cases[] = {{-1, "", 0, "_http._tcp"},
                          {0, "_ravenna", 0, "_http._tcp,_ravenna"},
                          {5, "_velmora_maintenance", 5, "_http._tcp,_velmora_maintenance"}};
    for (const Case& c : cases) {
        auto client = newClient(c.index);
        EXPECT_EQ(client->interface_index(), static_cast<int>(c.expectedIndex));
        auto browser = client->browse("", "_http._tcp", c.subtype,
                                      boost::make_shared<BrowseRecorder>(), false);
        auto request = opened(Kind::browse);
        EXPECT_EQ(request.regtype, c.regtype);
        EXPECT_EQ(request.interfaceIndex, c.expectedIndex);
        EXPECT_EQ(request.flags, static_cast<DNSServiceFlags>(kDNSServiceFlagsWakeOnResolve));
        // An empty domain leaves the choice of browse domains to the daemon.
        EXPECT_TRUE(request.domain.empty());
    }
}

TEST_F(Browse, RefusalThrowsAndLeavesNothingBehind) {
    auto client = newClient();
    // Armed before the call, so the browse itself is refused and the error has to surface as an
    // exception from browse(), not later through the listener.
    dnssd_sim::failNext(Kind::browse, kDNSServiceErr_ServiceNotRunning);
    try {
        client->browse("", "_http._tcp", "_ravenna", boost::make_shared<BrowseRecorder>(), false);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DNSServiceBrowse() failed (-65563).");
    }
    // With the exception no browser is returned that could end the request, so browse() has to
    // leave none open.
    EXPECT_TRUE(dnssd_sim::openRequests().empty());
}

TEST_F(Browse, InstanceIsResolvedQueriedAndReported) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "_ravenna", listener, false);
    dnssd_sim::browseEvent(opened(Kind::browse).id, true, "My Device", 0, 3);

    // The resolve takes its name, type, domain and interface from the browse reply. That is why
    // the type now ends in a dot, unlike the one passed to browse(), and why the interface is 3
    // although the client was not bound to one.
    auto resolve = opened(Kind::resolve, "My Device");
    EXPECT_EQ(resolve.regtype, "_http._tcp.");
    EXPECT_EQ(resolve.domain, "local.");
    EXPECT_EQ(resolve.interfaceIndex, 3u);
    EXPECT_EQ(resolve.flags, static_cast<DNSServiceFlags>(kDNSServiceFlagsAdd));
    // TXT data is a run of strings, each behind its length byte: 3 gives "a=1", 0 gives an empty
    // string, 5 gives "v=xyz". The empty entry is kept in the result and not dropped.
    Bytes txt = {3, 'a', '=', '1', 0, 5, 'v', '=', 'x', 'y', 'z'};
    // The port travels in network byte order. On a little-endian machine 0x901F lies in memory as
    // 1F 90, which reads as 0x1F90 = 8080. The full name carries the escaped form of the space,
    // \032.
    dnssd_sim::resolveReply(resolve.id, "My\\032Device._http._tcp.local.", "dev.local.", 0x901F,
                            txt, 0, 3);

    auto query = opened(Kind::query, "dev.local.");
    EXPECT_EQ(query.rrtype, kDNSServiceType_A);
    EXPECT_EQ(query.rrclass, kDNSServiceClass_IN);
    EXPECT_EQ(query.interfaceIndex, 3u);
    // Checked once without waiting: the resolve request has to be closed by the time the address
    // query can be seen.
    EXPECT_FALSE(dnssd_sim::isOpen(resolve.id)) << "the resolve request outlived its answer";
    dnssd_sim::queryReply(query.id, ipv4(192, 168, 1, 20));

    ASSERT_TRUE(listener->waitResolved(1));
    ResolvedService r = listener->resolved()[0];
    EXPECT_EQ(r.interface_index, 3u);
    EXPECT_EQ(r.name, "My Device");
    EXPECT_EQ(r.regtype, "_http._tcp.");
    EXPECT_EQ(r.host, "dev.local.");
    EXPECT_EQ(r.address, "192.168.1.20");
    EXPECT_EQ(r.port, 8080) << "bytes 0x1F 0x90 on the wire";
    EXPECT_EQ(r.txt, (Strings{"a=1", "", "v=xyz"}));
    // The listener may be told before the query is closed, so the closing is polled for.
    EXPECT_TRUE(waitUntil([&] { return !dnssd_sim::isOpen(query.id); }));
}

// Breaks the chain at each step after the browse: the resolve reply carries an error, the query
// cannot be started, or the query reply carries an error. Each time the resolution has to end
// itself, log the cause and leave the listener alone.
TEST_F(Browse, MalformedAnswersAreLoggedAndReportNothing) {
    struct Case {
        const char* what;
        std::function<void(int resolveId)> answer;
        const char* logged;
    };
    const std::string host = "h.local.";
    const Case cases[] = {
        {"resolve error",
         [&](int id) { dnssd_sim::resolveReply(id, "n._http._tcp.local.", host, 80, {}, -65537); },
         "zeroconf_category: errorCode = -65537"},
        {"query refused",
         [&](int id) {
             // Has to come before the resolve reply, because the client opens the query while it
             // handles that reply.
             dnssd_sim::failNext(Kind::query, kDNSServiceErr_BadParam);
             dnssd_sim::resolveReply(id, "n._http._tcp.local.", host, 80, {});
         },
         "= wrong parameters)\\nresolve_reply(n/a, 0, n._http._tcp.local., h.local., 80, 0,"},
        {"query error",
         [&](int id) {
             dnssd_sim::resolveReply(id, "n._http._tcp.local.", host, 80, {});
             dnssd_sim::queryReply(opened(Kind::query).id, {}, true, -65568);
         },
         "errorCode = -65568"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise a message from the previous case could satisfy the wait below.
        log_.clear();
        auto client = newClient();
        auto listener = boost::make_shared<BrowseRecorder>();
        auto browser = client->browse("", "_http._tcp", "", listener, false);
        dnssd_sim::browseEvent(opened(Kind::browse).id, true, "n");
        c.answer(opened(Kind::resolve, "n").id);
        EXPECT_TRUE(waitUntil([&] { return log_.contains(c.logged); }));
        // The browse request stays open as long as its browser lives. Once it is gone, a request
        // still open can only belong to the failed resolution.
        browser.reset();
        EXPECT_TRUE(dnssd_sim::waitForNoRequests()) << "the resolution was not ended";
        EXPECT_TRUE(listener->resolved().empty());
    }
}

TEST_F(Browse, AnswersOfAnotherLengthKeepTheQueryOpen) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "", listener, false);
    dnssd_sim::browseEvent(opened(Kind::browse).id, true, "v6");
    dnssd_sim::resolveReply(opened(Kind::resolve, "v6").id, "v6._http._tcp.local.", "h.local.", 80,
                            {});
    auto query = opened(Kind::query);
    // Sixteen bytes is the length of an IPv6 address. Such an answer is logged and skipped, and
    // the query stays open so that a four-byte one can still complete the resolution.
    dnssd_sim::queryReply(query.id, Bytes(16, 0xfe));
    EXPECT_TRUE(waitUntil(
        [&] { return log_.contains("Bonjour DNSServiceQueryRecord IPV6 unmanaged qr_reply!\n"); }));
    EXPECT_TRUE(dnssd_sim::isOpen(query.id));
    dnssd_sim::queryReply(query.id, ipv4(10, 0, 0, 1));
    ASSERT_TRUE(listener->waitResolved(1));
    EXPECT_EQ(listener->resolved()[0].address, "10.0.0.1");
}

// A removal needs no address, so it must open no resolve request. The name arrives as the browse
// gave it, with its dot unescaped.
TEST_F(Browse, RemovalIsReportedAtOnceAsTheBrowseGaveIt) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "", listener, false);
    dnssd_sim::browseEvent(opened(Kind::browse).id, false, "Studio.A");
    ASSERT_TRUE(listener->waitRemoved(1));
    EXPECT_EQ(listener->removed()[0], "Studio.A");
    EXPECT_TRUE(dnssd_sim::openRequests(Kind::resolve).empty());
}

TEST_F(Browse, NameFilterCountsEventsSoOnlyTheNewestResolutionReports) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("Target", "_http._tcp", "", listener, false);
    int browse = opened(Kind::browse).id;
    // These events come ahead of the target on the same browse. Once the target's resolve request
    // is open they have been handled, so a count of one proves the filter dropped them all.
    for (int i = 0; i < 3000; ++i) {
        dnssd_sim::browseEvent(browse, true, "Other " + std::to_string(i));
    }
    dnssd_sim::browseEvent(browse, true, "Target");
    int first = opened(Kind::resolve, "Target").id;
    EXPECT_EQ(dnssd_sim::openRequests(Kind::resolve).size(), 1u) << "other names were resolved";

    dnssd_sim::browseEvent(browse, false, "Target");
    dnssd_sim::browseEvent(browse, true, "Target");
    ASSERT_TRUE(listener->waitRemoved(1));
    // The removal does not cancel the first resolution, so two for the same name are open
    // together, and the newer is the last in the list.
    ASSERT_TRUE(waitUntil([&] { return dnssd_sim::openRequests(Kind::resolve).size() == 2; }));
    int second = dnssd_sim::openRequests(Kind::resolve).back().id;

    dnssd_sim::resolveReply(first, "Target._http._tcp.local.", "old.local.", 80, {});
    dnssd_sim::queryReply(opened(Kind::query, "old.local.").id, ipv4(10, 0, 0, 1));
    dnssd_sim::resolveReply(second, "Target._http._tcp.local.", "new.local.", 80, {});
    dnssd_sim::queryReply(opened(Kind::query, "new.local.").id, ipv4(10, 0, 0, 2));
    ASSERT_TRUE(listener->waitResolved(1));
    // A report that must not come cannot be waited for, so a wrong second one gets time to show
    // up.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(listener->resolved().size(), 1u);
    EXPECT_EQ(listener->resolved()[0].address, "10.0.0.2");
    EXPECT_EQ(listener->removed(), Strings{"Target"});
}

TEST_F(Browse, ReconfirmAsksForVerificationBeforeReporting) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "", listener, true);
    dnssd_sim::browseEvent(opened(Kind::browse).id, true, "r");
    resolveThrough("r", "r._http._tcp.local.", "r.local.", 80, {}, ipv4(1, 2, 3, 4));
    ASSERT_TRUE(listener->waitResolved(1));
    // Checked without waiting, so the message has to be logged before the listener is told.
    EXPECT_TRUE(log_.contains("r.local. seems out dated -> force daemon to verify the validity of "
                              "this record\n"));
}

TEST_F(Browse, ResolutionOutlivesItsBrowserAndClient) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "", listener, false);
    dnssd_sim::browseEvent(opened(Kind::browse).id, true, "late");
    int resolve = opened(Kind::resolve, "late").id;
    // Both handles go while the resolve is unanswered. The resolution holds what it needs, so the
    // listener still gets its result.
    browser.reset();
    client.reset();
    dnssd_sim::resolveReply(resolve, "late._http._tcp.local.", "late.local.", 80, {});
    dnssd_sim::queryReply(opened(Kind::query).id, ipv4(10, 1, 1, 1));
    ASSERT_TRUE(listener->waitResolved(1));
    // The last reference to the client went with the resolution, on the poll thread.
    EXPECT_TRUE(waitUntil([&] { return log_.contains("destroyed from poll_thread_\n"); }));
}

// Resolutions that never complete must not keep the client, its thread and sockets for ever,
// even when the network stays quiet and no socket ever becomes readable.
std::atomic<int64_t> g_offset_seconds{0};
// Real time plus an offset: the clock keeps running, and a test can skip minutes without sleeping.
// The offset is atomic because the poll thread reads the clock while the test changes it.
std::chrono::steady_clock::time_point shiftedClock() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(g_offset_seconds.load());
}

TEST_F(Browse, IncompleteResolutionsAreReapedOnAQuietNetwork) {
    zeroconf::detail::set_steady_clock(&shiftedClock);
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    auto browser = client->browse("", "_http._tcp", "", listener, false);
    int browse = opened(Kind::browse).id;
    // Three ways to stay incomplete: "silent" gets no resolve reply, "v6only" gets an address of a
    // length that is skipped, and "bad" gets a full name without a dot, which throws inside the
    // reply.
    dnssd_sim::browseEvent(browse, true, "silent");
    dnssd_sim::browseEvent(browse, true, "v6only");
    dnssd_sim::browseEvent(browse, true, "bad");
    dnssd_sim::resolveReply(opened(Kind::resolve, "v6only").id, "v6only._http._tcp.local.",
                            "v6.local.", 80, {});
    dnssd_sim::queryReply(opened(Kind::query).id, Bytes(16, 1));
    dnssd_sim::resolveReply(opened(Kind::resolve, "bad").id, "no-dot-here", "b.local.", 80, {});
    EXPECT_TRUE(waitUntil([&] { return log_.contains("exception in DNSServiceProcessResult\n"); }));
    browser.reset();
    client.reset();

    // The limit lies at 300 seconds. At 299 the resolves of "silent" and "bad" and the query of
    // "v6only" must still be open; at 301 all three have to go, although no socket becomes
    // readable.
    g_offset_seconds = 299;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dnssd_sim::openRequests().size(), 3u) << "reaped too early";
    g_offset_seconds = 301;
    EXPECT_TRUE(dnssd_sim::waitForNoRequests());
    EXPECT_EQ(log_.count("Bonjour has left a query incomplete. We need to clean up the leftover "
                         "socket: "),
              3u);
    EXPECT_TRUE(waitUntil([&] { return log_.contains("destroyed from poll_thread_\n"); }));
    zeroconf::detail::set_steady_clock(nullptr);
}

} // namespace
