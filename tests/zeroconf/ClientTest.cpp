/*
 * Tests how the client and its poll thread live and end, again on the simulated dnssd layer:
 * release when idle, from inside a reply and during a reply, and the behaviour at the limits of
 * select(). Events are injected on the test thread and served on the poll thread, so results are
 * read from recorders, the log and the number of live threads. What must not happen is given a
 * fixed time to happen before it is checked.
 */
#include "SimSupport.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace fixtures;
using Client = SimTest;

// Descriptors numbered past select()'s set need more than a login's usual soft limit of 1024:
// raised as far as the hard limit allows. False when that is too low.
bool allowDescriptorsUpTo(rlim_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    // The limit is raised, never lowered. With a soft limit of 1024 and a count of 2048, a hard
    // limit of 4096 gives 2048 and true; a hard limit of 1500 gives 1500 and false.
    if (limit.rlim_cur < count) {
        limit.rlim_cur = std::min(count, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
    }
    return limit.rlim_cur >= count;
}

TEST_F(Client, IdleClientStopsPromptlyAndLeavesNoThread) {
    auto client = newClient();
    EXPECT_TRUE(waitUntil([&] { return liveThreads() == baseline_threads_ + 1; }));
    auto started = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Compared once without waiting: the release has to join the thread before it returns.
    EXPECT_EQ(liveThreads(), baseline_threads_);
}

TEST_F(Client, ReleasedInsideItsOwnReply) {
    auto client = newClient();
    auto listener = boost::make_shared<BrowseRecorder>();
    boost::shared_ptr<zeroconf::browser> browser =
        client->browse("", "_http._tcp", "", listener, false);
    client.reset();
    // The browse holds the last reference; the listener drops it from the browse's own reply.
    listener->on_removed = [&] { browser.reset(); };
    // The removal runs the listener on the poll thread, where dropping the browser also drops the
    // client. A thread cannot join itself, so destruction has to take another path there, which
    // the log line confirms.
    dnssd_sim::browseEvent(opened(Kind::browse).id, false, "gone");
    EXPECT_TRUE(waitUntil([&] { return log_.contains("destroyed from poll_thread_\n"); }));
}

TEST_F(Client, ReleaseWaitsForTheReplyUnderWayAndNothingRunsAfterIt) {
    auto client = newClient();
    std::atomic<bool> released{false};
    std::atomic<int> late{0};
    auto first = boost::make_shared<BrowseRecorder>();
    auto second = boost::make_shared<BrowseRecorder>();
    // Adds one only if the reply runs once the release of its browse has returned. For the second
    // browse every reply counts, since it is released before its turn.
    first->on_removed = [&] { late += released.load(); };
    second->on_removed = [&] { ++late; };
    auto a = client->browse("", "_http._tcp", "", first, false);
    auto b = client->browse("", "_http._tcp", "_ravenna", second, false);
    auto requests = dnssd_sim::waitForRequests(Kind::browse, 2);
    ASSERT_EQ(requests.size(), 2u);

    dnssd_sim::Latch latch;
    // Parks the poll thread inside a's reply until the latch opens.
    dnssd_sim::holdReplies(requests[0].id, &latch);
    dnssd_sim::browseEvent(requests[0].id, false, "x");
    ASSERT_TRUE(latch.waitUntilHeld());
    // b's socket is ready in the same pass, behind a: it is released before its turn.
    dnssd_sim::browseEvent(requests[1].id, false, "y");
    b.reset();

    // Runs on another thread because it blocks until the held reply ends, and the latch is opened
    // from this one. Releasing b above must not block in the same way, or the latch would never
    // open.
    auto releasing = std::async(std::launch::async, [&] {
        a.reset();
        released = true;
    });
    EXPECT_EQ(releasing.wait_for(200ms), std::future_status::timeout)
        << "the release did not wait for the reply under way";
    latch.open();
    releasing.get();
    dnssd_sim::browseEvent(requests[0].id, false, "after");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first->removed(), Strings{"x"});
    EXPECT_EQ(late.load(), 0) << "a reply ran after its release returned";
}

TEST_F(Client, AReplyThatThrowsIsLoggedAndTheNextIsStillServed) {
    auto client = newClient();
    auto throwing = boost::make_shared<BrowseRecorder>();
    throwing->on_removed = [] { throw std::runtime_error("listener failed"); };
    auto other = boost::make_shared<BrowseRecorder>();
    auto a = client->browse("", "_http._tcp", "", throwing, false);
    auto b = client->browse("", "_http._tcp", "_ravenna", other, false);
    auto requests = dnssd_sim::waitForRequests(Kind::browse, 2);
    dnssd_sim::browseEvent(requests[0].id, false, "x");
    dnssd_sim::browseEvent(requests[1].id, false, "y");
    ASSERT_TRUE(other->waitRemoved(1));
    EXPECT_TRUE(waitUntil([&] { return log_.contains("exception in DNSServiceProcessResult\n"); }));
    // The throwing browse stays attached.
    dnssd_sim::browseEvent(requests[0].id, false, "again");
    // Two removals, "x" and "again", show that the exception did not detach the browse.
    EXPECT_TRUE(throwing->waitRemoved(2));
}

TEST_F(Client, MoreThan1024RequestsEndOnlyThePollThread) {
    ASSERT_TRUE(allowDescriptorsUpTo(2 * FD_SETSIZE)) << "the hard limit on open files is too low";
    auto client = newClient();
    std::vector<boost::shared_ptr<zeroconf::browser>> browsers;
    // 1030 requests exceed the 1024 descriptors an fd_set holds.
    for (int i = 0; i < 1030; ++i) {
        browsers.push_back(
            client->browse("", "_http._tcp", "", boost::make_shared<BrowseRecorder>(), false));
    }
    EXPECT_TRUE(waitUntil([&] { return log_.contains("fdset too small\n"); }));
    EXPECT_TRUE(waitUntil([&] { return liveThreads() == baseline_threads_; }))
        << "the poll thread still runs";
    // With the poll thread already gone, releasing the browses and the client must still return.
    browsers.clear();
    client.reset();
}

TEST_F(Client, ASocketTooHighForSelectIsNeverWatched) {
    ASSERT_TRUE(allowDescriptorsUpTo(2 * FD_SETSIZE)) << "the hard limit on open files is too low";
    auto client = newClient();
    auto high = boost::make_shared<BrowseRecorder>();
    auto normal = boost::make_shared<BrowseRecorder>();
    auto a = client->browse("", "_http._tcp", "", high, false);
    auto b = client->browse("", "_http._tcp", "_ravenna", normal, false);
    auto requests = dnssd_sim::waitForRequests(Kind::browse, 2);
    // An eventfd with a count of 1 is readable at once, so a poll loop that watched it would call
    // for processing. F_DUPFD_CLOEXEC then picks the lowest free number from 1524 up, beyond what
    // FD_SET may be given.
    int readable = eventfd(1, EFD_CLOEXEC);
    int fd = fcntl(readable, F_DUPFD_CLOEXEC, FD_SETSIZE + 500);
    ASSERT_GE(fd, FD_SETSIZE);
    dnssd_sim::setSocket(requests[0].id, fd);
    dnssd_sim::browseEvent(requests[1].id, false, "served");
    ASSERT_TRUE(normal->waitRemoved(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dnssd_sim::processCalls(requests[0].id), 0u);
    // The warning comes once, not on each pass of the poll loop.
    EXPECT_EQ(log_.count("does not fit select()"), 1u);
    a.reset();
    close(fd);
    close(readable);
}

TEST_F(Client, PersistentFailuresDoNotSpin) {
    struct Case {
        const char* what;
        std::function<void(int id)> stage;
        std::function<size_t(int id)> passes;
    };
    // A number that is no longer open makes select() fail with errno 9, EBADF. It starts at 900 to
    // stay clear of descriptors opened later, yet fits an fd_set.
    int closedFd = fcntl(0, F_DUPFD_CLOEXEC, 900);
    close(closedFd);
    const Case cases[] = {
        {"socket stays readable",
         [](int id) {
             dnssd_sim::stick(id, kDNSServiceErr_Unknown);
             dnssd_sim::browseEvent(id, false, "stuck");
         },
         [](int id) { return dnssd_sim::processCalls(id); }},
        {"select() fails", [&](int id) { dnssd_sim::setSocket(id, closedFd); },
         [&](int) { return log_.count("select() returned -1 errno 9 "); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        auto client = newClient();
        auto browser =
            client->browse("", "_http._tcp", "", boost::make_shared<BrowseRecorder>(), false);
        int id = opened(Kind::browse).id;
        c.stage(id);
        std::this_thread::sleep_for(1s);
        size_t passes = c.passes(id);
        // In one second the loop has to retry at least 3 times, so it is still alive, and at most
        // 20 times, so it pauses between failures.
        EXPECT_GE(passes, 3u);
        EXPECT_LE(passes, 20u) << "the poll loop spins";
    }
}

} // namespace
