#include "ManagerPinger.h"

#include "Commands.h"
#include "ManagerSupport.h"
#include "UiSupport.h"
#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"
#include "fixtures/Threads.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;

// What a ping of a loopback server gets to answer: a sanitizer build on a loaded machine keeps it.
constexpr std::chrono::milliseconds kAnswerLimit(30000);
// The limit that the silent cases wait out.
constexpr std::chrono::milliseconds kSilentLimit(1000);

// A TCP socket on 127.0.0.1 that listens and never accepts: whether a client connected shows in
// its backlog.
class Listener {
public:
    Listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no listening socket";
        }
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    bool connected() const {
        pollfd waiting{fd_, POLLIN, 0};
        return poll(&waiting, 1, 0) == 1;
    }

private:
    int fd_;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    Listener gone;
    return gone.port();
}

std::string hostAndPort(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

fixtures::RequestLog::Match head() {
    return [](const fixtures::RecordedRequest& r) { return r.method == "HEAD"; };
}

// Waits until the device has seen n HEAD requests.
bool waitForHeads(const fixtures::FakeDevice& device, size_t n) {
    return fixtures::waitUntil([&] { return device.requests().count(head()) >= n; }, 20s);
}

TEST(PingerPing, AnyStatusAnswersAndTransferFaultsDoNot) {
    fixtures::PublishServer server;
    Listener ftp;
    server.setBody("/ok", "fine");
    server.setBody("/missing", "no such page", 404);
    server.setBody("/broken", "server error", 500);
    server.setRedirect("/moved", server.url("/ok"));
    server.setRedirect("/away", "ftp://" + hostAndPort(ftp.port()) + "/firmware.bin");
    server.setRedirect("/local", "file:///etc/hostname");
    server.setRedirect("/loop", server.url("/loop"));
    fixtures::FakeDevice device;
    fixtures::FakeDevice silent;
    silent.setSilent(true);

    const struct {
        std::string url;
        bool answered;
        std::chrono::milliseconds limit = kAnswerLimit;
    } cases[] = {
        // clang-format off
        {server.url("/ok"), true},
        {server.url("/missing"), true},
        {server.url("/broken"), true},
        {server.url("/moved"), true},
        {server.url("/away"), false},
        {server.url("/local"), false},
        {server.url("/loop"), false},
        {device.address(), true}, // a bare address, as discovery gives it: port 80, HTTP 404
        {hostAndPort(closedPort()), false},
        {silent.address(), false, kSilentLimit},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Manager::Pinger::ping(c.url.c_str(), c.limit.count()), c.answered);
    }
    EXPECT_FALSE(ftp.connected()) << "a redirect to another scheme is never followed";
    ASSERT_EQ(server.requests().count(fixtures::requestTo("HEAD", "/ok")), 2u);
    EXPECT_EQ(server.requests().count(fixtures::requestTo("HEAD", "/loop")), 4u)
        << "the request and three redirects";
    const auto requests = device.requests().all();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_FALSE(requests[0].hasHeader("User-Agent"));
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
}

// The cycles a pinger reports, as its own thread saw them.
class CycleLog {
public:
    explicit CycleLog(Manager::Pinger& pinger) {
        pinger.observeCycles([this](const Manager::Pinger::Cycle& cycle, bool whole) {
            std::lock_guard<std::mutex> lock(mutex_);
            (whole ? whole_ : cut_).push_back(cycle);
        });
    }

    bool waitForWholeCycles(size_t n) {
        return fixtures::waitUntil([&] { return whole().size() >= n; });
    }
    // Waits until times whole cycles have been just this one.
    bool waitForWholeCycle(const Manager::Pinger::Cycle& cycle, size_t times = 1) {
        return fixtures::waitUntil([&] {
            const auto cycles = whole();
            return static_cast<size_t>(std::count(cycles.begin(), cycles.end(), cycle)) >= times;
        });
    }
    std::vector<Manager::Pinger::Cycle> whole() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return whole_;
    }
    // How many times the device of that name answered, in whole cycles and those cut short.
    size_t answers(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const auto* cycles : {&whole_, &cut_}) {
            for (const auto& cycle : *cycles) {
                count += std::count(cycle.begin(), cycle.end(), std::make_pair(name, true));
            }
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Manager::Pinger::Cycle> whole_;
    std::vector<Manager::Pinger::Cycle> cut_;
};

// A pinger beside a Manager without one of its own; restarts are counted by the application's
// own product, which every start registers once more.
class PingerTest : public ::testing::Test {
protected:
    PingerTest() { manager.core()->addListener(&recorder); }
    ~PingerTest() override { manager.core()->removeListener(&recorder); }

    Core& core() { return *manager.core(); }

    // A device product at location, registered with the engine or only known to the pinger.
    ProductPtr device(const std::string& name, const std::string& location, bool registered) {
        if (!registered) {
            return std::make_shared<Product>(id::ORVEN_FIRMWARE, name.c_str(), location.c_str(),
                                             Version());
        }
        core().addProduct(id::ORVEN_FIRMWARE, name.c_str(), location.c_str(), Version());
        return core().findProduct(name.c_str());
    }

    // Runs the restart requests made so far; how many restarts have run in all.
    int restarts() {
        QCoreApplication::sendPostedEvents();
        ProductPtr own = core().findProduct("REDazera");
        return own ? own->instances() : 0;
    }

    fixtures::ManagerEnvironment environment;
    Manager::Pinger::ScopedIntervals fast{{20ms, kAnswerLimit}};
    fixtures::EngineRecorder recorder;
    Manager manager;
};

// Every answer of a device the engine does not know asks for a restart; a device that does not
// answer leaves the engine.
TEST_F(PingerTest, EachAnswerIsActedOn) {
    enum class Kind { Answers, Answers404, ClosedPort, Silent };
    const struct {
        const char* label;
        Kind kind;
        bool registered;
        bool kept;
        bool restarts;
    } cases[] = {
        {"answers, known", Kind::Answers, true, true, false},
        {"answers, unknown", Kind::Answers, false, false, true},
        {"404, known", Kind::Answers404, true, true, false},
        {"404, unknown", Kind::Answers404, false, false, true},
        {"closed port, known", Kind::ClosedPort, true, false, false},
        {"closed port, unknown", Kind::ClosedPort, false, false, false},
        {"silent, known", Kind::Silent, true, false, false},
        {"silent, unknown", Kind::Silent, false, false, false},
    };
    fixtures::PublishServer server;
    server.setBody("/", "device page");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int restartsBefore = restarts();
        fixtures::FakeDevice fake;
        std::string location = fake.address();
        if (c.kind == Kind::Answers) {
            location = hostAndPort(server.port());
        } else if (c.kind == Kind::ClosedPort) {
            location = hostAndPort(closedPort());
        }
        ProductPtr target = device("Target", location, c.registered);
        const bool silent = c.kind == Kind::Silent;
        fake.setSilent(silent);
        Manager::Pinger::ScopedIntervals limit({20ms, silent ? kSilentLimit : kAnswerLimit});

        Manager::Pinger pinger(&manager);
        CycleLog log(pinger);
        pinger.add(target);
        ASSERT_TRUE(log.waitForWholeCycles(1));
        pinger.stop();

        const bool answers = c.kind == Kind::Answers || c.kind == Kind::Answers404;
        EXPECT_EQ(log.whole()[0], (Manager::Pinger::Cycle{{"Target", answers}}));
        EXPECT_EQ(static_cast<bool>(core().findProduct("Target")), c.kept);
        EXPECT_EQ(restarts() - restartsBefore,
                  c.restarts ? static_cast<int>(log.answers("Target")) : 0);
        core().removeProduct("Target");
    }
}

// A device whose web interface is down while it flashes answers none of the pinger's cycles, so
// the pinger drops it, and no product is registered for it once it takes its reboot command.
// Discovery still announces it, and may report it again from before its reboot. Once it is down
// for its reboot and then answers again, the pinger has discovery started again, which finds it
// on its new version: it is back, and either command ends with 0.
TEST_F(PingerTest, ADeviceItDropsWhileItFlashesIsBackOnceDiscoveryFindsItAgain) {
    fixtures::PublishServer& publish = environment.publish;
    publish.setBody("/released.bin", "released");
    publish.setBody("/varaPublishConf.json",
                    R"({"products":[{"ID":"VANTO-III-FIRMWARE","IV":"2.0.0 b0",)"
                    R"("IF":"released.bin","LK":")" +
                        publish.url("/released.bin") + R"("}],"firmware_generations":[]})");
    fixtures::writeFile(core().folder() + "/Firmware/own.bin", "own");
    const struct {
        const char* what;
        bool download;
        bool answersBeforeItReboots; // for a moment after its command
    } rows[] = {
        {"--firmware_update", false, false},
        {"--firmware_download_update", true, false},
        {"--firmware_update, answering for a moment after its command", false, true},
        {"--firmware_download_update, answering for a moment after its command", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::FakeDevice device;
        device.keepStateUntilUpload({4, "Done", 100}, {{{1, "Uploading", 40}, {4, "Done", 100}}});
        device.setUpload(fixtures::FakeDevice::Upload::Flash);
        device.holdUploadAnswer(0);
        fixtures::Watchdog watchdog(60s, [&] { device.releaseUpload(); });
        std::unique_ptr<ICmd> command;
        if (row.download) {
            command = std::make_unique<CmdFirmwareDownloadUpdate>(&core(), "Stage");
        } else {
            command = std::make_unique<CmdFirmwareUpdate>(&core(), "Stage", "own.bin");
        }
        auto pinger = std::make_unique<Manager::Pinger>(&manager);
        auto log = std::make_unique<CycleLog>(*pinger);
        // Discovery reports the device, as after a restart, and hands it to the pinger.
        const auto discover = [&](const Version& installed) {
            core().addProduct(id::VANTO_III_FIRMWARE, "Stage", device.address().c_str(), installed);
            pinger->add(core().findProduct("Stage"));
        };
        const auto cycles = [&](bool answered) {
            const auto whole = log->whole();
            const Manager::Pinger::Cycle cycle = {{"Stage", answered}};
            return static_cast<size_t>(std::count(whole.begin(), whole.end(), cycle));
        };
        // The device answers the pinger, whose list its product has left: discovery is started
        // again, which first empties that list. The second cycle that says so began after now.
        const auto restartOnItsAnswer = [&] {
            const int restartsBefore = restarts();
            const size_t answersBefore = cycles(true);
            device.setWebInterfaceDown(false);
            ASSERT_TRUE(fixtures::waitUntil([&] { return cycles(true) > answersBefore + 1; }));
            pinger->stop();
            ASSERT_GT(restarts(), restartsBefore);
        };
        discover(Version(1, 0, 0, 0));
        core().sync();
        ASSERT_EQ(fixtures::runEventLoop([&] { return device.reportsSinceBody() > 0; }),
                  fixtures::kStillRunning);

        device.setWebInterfaceDown(true);
        ASSERT_TRUE(log->waitForWholeCycle({{"Stage", false}}, 2));
        ASSERT_TRUE(core().findProduct("Stage")) << "kept for its update";
        if (row.answersBeforeItReboots) {
            // Its flash written, it answers again, and still for a moment after its command.
            const size_t answersBefore = cycles(true);
            device.setWebInterfaceDown(false);
            ASSERT_TRUE(fixtures::waitUntil([&] { return cycles(true) > answersBefore; }));
        }
        device.releaseUpload();
        // Its removal, waiting for the update, is complete once the update has let it go.
        ASSERT_EQ(fixtures::runEventLoop([&] {
                      return fixtures::rebootsOf(device) == 1 && !core().hasPendingUpdates() &&
                             !core().findProduct("Stage");
                  }),
                  fixtures::kStillRunning);
        if (row.answersBeforeItReboots) {
            restartOnItsAnswer(); // still announced from before
            discover(Version(1, 0, 0, 0));
            EXPECT_EQ(fixtures::runFor(300ms), fixtures::kStillRunning);
            EXPECT_EQ(core().findProduct("Stage")->status(), Product::DeviceRebooting);
            device.setWebInterfaceDown(true);
        }
        // Down for its reboot: the second cycle that says so began after the command.
        const size_t unansweredBefore = cycles(false);
        ASSERT_TRUE(fixtures::waitUntil([&] { return cycles(false) > unansweredBefore + 1; }));
        restartOnItsAnswer();
        discover(Version(2, 0, 0, 0));
        core().sync();
        EXPECT_EQ(fixtures::runEventLoop([] { return false; }, fixtures::kWaitLimit), 0);
        EXPECT_EQ(command->exitStatus(), 0);
        const ProductPtr back = core().findProduct("Stage");
        ASSERT_TRUE(back);
        EXPECT_EQ(core().lastReboot(back), Core::Reboot::SeenBack);
        EXPECT_EQ(back->status(), Product::UpToDate);
        EXPECT_EQ(fixtures::uploadsTo(device), 1u);
        pinger->stop();
        core().removeProduct("Stage");
    }
}

TEST_F(PingerTest, EveryUnknownAnsweringDeviceOfACycleAsksForItsOwnRestart) {
    fixtures::FakeDevice first, second;
    Manager::Pinger pinger(&manager);
    CycleLog log(pinger);
    pinger.add(device("First", first.address(), false));
    pinger.add(device("Second", second.address(), false));
    const Manager::Pinger::Cycle both = {{"First", true}, {"Second", true}};
    ASSERT_TRUE(log.waitForWholeCycle(both));
    pinger.stop();
    const size_t answers = log.answers("First") + log.answers("Second");
    EXPECT_EQ(restarts(), static_cast<int>(answers)) << "one restart per answer, not per cycle";
}

TEST_F(PingerTest, OneEntryPerNameAndOneThread) {
    fixtures::FakeDevice a, b;
    ProductPtr first = device("A", a.address(), true);
    Manager::Pinger pinger(&manager);
    CycleLog log(pinger);
    pinger.add(nullptr);
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u);
    pinger.add(first);
    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u);
    pinger.add(first);
    pinger.add(device("A", a.address(), false)); // another product object of the same name
    pinger.add(device("B", b.address(), true));
    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u);

    const Manager::Pinger::Cycle both = {{"A", true}, {"B", true}};
    ASSERT_TRUE(log.waitForWholeCycle(both, 2));
    pinger.stop();
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u);
    // Cycles that began before B was added ping A alone.
    const Manager::Pinger::Cycle onlyA = {{"A", true}};
    const auto cycles = log.whole();
    const auto withB = std::find(cycles.begin(), cycles.end(), both);
    for (auto cycle = cycles.begin(); cycle != cycles.end(); ++cycle) {
        SCOPED_TRACE(cycle - cycles.begin());
        EXPECT_EQ(*cycle, cycle < withB ? onlyA : both)
            << "one request per cycle, however often added";
    }
}

TEST_F(PingerTest, DeviceBackAtANewAddressIsPingedThere) {
    fixtures::FakeDevice before, after;
    Manager::Pinger pinger(&manager);
    pinger.add(device("Moving", before.address(), true));
    ASSERT_TRUE(waitForHeads(before, 1));

    // Discovery reports it again with its new address: the engine has a new product for it.
    core().removeProduct("Moving");
    pinger.add(device("Moving", after.address(), true));
    ASSERT_TRUE(waitForHeads(after, 1));
    const size_t oldAddress = before.requests().count(head());
    ASSERT_TRUE(waitForHeads(after, 2));
    EXPECT_EQ(before.requests().count(head()), oldAddress) << "the old address is left alone";
    EXPECT_TRUE(core().findProduct("Moving"));
}

TEST_F(PingerTest, LastDeviceRemovedStopsTheThreadAndTheNextStartsOne) {
    fixtures::FakeDevice a, b, c;
    Manager::Pinger pinger(&manager);
    pinger.add(device("A", a.address(), true));
    pinger.add(device("B", b.address(), true));

    EXPECT_EQ(pinger.remove("A"), 1u);
    EXPECT_EQ(pinger.remove("not listed"), 1u);
    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u);
    EXPECT_EQ(pinger.remove("B"), 0u);
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u) << "joined before remove returned";
    EXPECT_EQ(pinger.remove("B"), 0u);

    pinger.add(device("C", c.address(), true));
    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u);
    EXPECT_TRUE(waitForHeads(c, 1));
    EXPECT_TRUE(core().findProduct("A")) << "the pinger's list is not the engine's";
}

TEST_F(PingerTest, StopEndsThePauseAtOnce) {
    Manager::Pinger::ScopedIntervals longPause({std::chrono::hours(1), kSilentLimit});
    fixtures::FakeDevice gone;
    ProductPtr product = device("Gone", gone.address(), true);
    gone.setSilent(true);
    Manager::Pinger pinger(&manager);
    pinger.add(product);
    // Its removal is the cycle's last step before the pause.
    ASSERT_TRUE(recorder.waitFor(
        [&] { return recorder.count(fixtures::EngineRecorder::Kind::ProductRemoved, "Gone") > 0; },
        20s));

    fixtures::Watchdog watchdog(20s, [] {
        std::cerr << "stop waited out the pause\n";
        std::abort();
    });
    pinger.stop();
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u);
}

// Quitting and a restart of discovery stop the pinger: a silent device holds neither up for its
// request's limit, and a request abandoned that way says nothing about the device.
TEST_F(PingerTest, StopAbandonsTheRequestUnderWay) {
    Manager::Pinger::ScopedIntervals patient({20ms, 60s});
    fixtures::FakeDevice quiet;
    ProductPtr product = device("Quiet", quiet.address(), true);
    quiet.setSilent(true);
    Manager::Pinger pinger(&manager);
    CycleLog log(pinger);
    pinger.add(product);
    ASSERT_TRUE(waitForHeads(quiet, 1));

    const auto start = std::chrono::steady_clock::now();
    pinger.stop();
    // libcurl asks the progress function about once a second while nothing arrives.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + fixtures::leeway(300ms));
    EXPECT_TRUE(core().findProduct("Quiet"));
    EXPECT_TRUE(log.whole().empty());
}

// Two poll threads add and remove their devices at the same time: neither device is lost and no
// thread is left over, whatever the interleaving.
TEST_F(PingerTest, AddAndRemoveFromTwoThreads) {
    fixtures::FakeDevice x, y;
    ProductPtr first = device("X", x.address(), true);
    ProductPtr second = device("Y", y.address(), true);
    Manager::Pinger pinger(&manager);
    fixtures::Watchdog watchdog(120s, [] {
        std::cerr << "add and remove hung\n";
        std::abort();
    });
    auto churn = [&pinger](const ProductPtr& product) {
        for (int i = 0; i < 1000; ++i) {
            pinger.add(product);
            pinger.remove(product->name());
        }
        pinger.add(product);
    };
    std::thread one(churn, first);
    std::thread two(churn, second);
    one.join();
    two.join();

    EXPECT_EQ(fixtures::liveThreads("pinger"), 1u);
    x.requests().clear();
    y.requests().clear();
    EXPECT_TRUE(waitForHeads(x, 1)) << "X was lost";
    EXPECT_TRUE(waitForHeads(y, 1)) << "Y was lost";
    pinger.stop();
    EXPECT_EQ(fixtures::liveThreads("pinger"), 0u);
}

} // namespace
} // namespace zr::portal
