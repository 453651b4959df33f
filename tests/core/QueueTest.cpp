#include "QueueSupport.h"

#include "core/Core.h"
#include "fixtures/FakeProxy.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempHome.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using fixtures::abortAsHung;
using fixtures::cloudRecord;
using fixtures::waitUntil;

// A queue whose work is a hook; like the download's progress function, the work looks at the
// queue under its lock, so a push that waited for the worker under that lock would hang.
class TestQueue : public Core::DequeProcess {
public:
    explicit TestQueue(Core* core) : DequeProcess(core, "test") {}
    ~TestQueue() override { stop(); }

    std::function<void(const ProductPtr&)> work;
    std::atomic<int> active{0};
    std::atomic<int> mostActive{0};

    std::vector<std::pair<std::string, std::thread::id>> done() const {
        std::lock_guard<std::mutex> lock(doneMutex_);
        return done_;
    }
    size_t doneCount() const {
        std::lock_guard<std::mutex> lock(doneMutex_);
        return done_.size();
    }

protected:
    int process(ProductPtr product) override {
        const int now = ++active;
        int seen = mostActive.load();
        while (now > seen && !mostActive.compare_exchange_weak(seen, now)) {
        }
        (void)head();
        if (work) {
            work(product);
        }
        --active;
        return 0;
    }
    void processed(ProductPtr product) override {
        (void)find(product->name());
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_.emplace_back(product->name(), std::this_thread::get_id());
    }
    void idle() override {}

private:
    mutable std::mutex doneMutex_;
    std::vector<std::pair<std::string, std::thread::id>> done_;
};

ProductPtr softwareProduct(const std::string& name) {
    return std::make_shared<Product>(id::TRAVIK, name.c_str(), "", Version(1, 0, 0, 0));
}

// A gate the work waits at until the test opens it.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> waitFor = opened.get_future().share();
    std::atomic<bool> reached{false};
    std::once_flag once;
    void pass() {
        reached = true;
        waitFor.wait();
    }
    void open() {
        std::call_once(once, [this] { opened.set_value(); });
    }
};

class Queue : public ::testing::Test {
protected:
    fixtures::TempHome home;
    fixtures::LogCapture log;
    Core core;
};

// The worker is held while it works on "A".
class HeldQueue : public Queue {
protected:
    TestQueue queue{&core};
    Gate gate;

    void SetUp() override {
        queue.work = [this](const ProductPtr& product) {
            if (strcmp(product->name(), "A") == 0) {
                gate.pass();
            }
        };
        queue.push(softwareProduct("A"));
        ASSERT_TRUE(waitUntil([&] { return gate.reached.load(); }));
    }
    void TearDown() override { gate.open(); }
};

TEST_F(Queue, PushesWhileWorkersEndLoseNothingAndNeverHang) {
    fixtures::Watchdog watchdog(120s, abortAsHung("pushing while workers end"));
    TestQueue queue(&core);
    constexpr int kThreads = 6;
    constexpr int kPerThread = 400;
    const char* const kEnded = "The test queue is empty. Thread will exit";
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([this, &queue, t, kEnded] {
            std::minstd_rand random(static_cast<unsigned>(t));
            for (int i = 0; i < kPerThread; ++i) {
                if (t == 0 && i == kPerThread / 2) {
                    // However busy the machine, one worker ends while pushes go on and the next
                    // push starts another: the gaps alone may never let the queue drain.
                    EXPECT_TRUE(waitUntil([&] { return log.count(kEnded) >= 1; }));
                }
                queue.push(softwareProduct("p" + std::to_string(t) + "-" + std::to_string(i)));
                // Short gaps let the worker drain the queue and end between pushes.
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            }
        });
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    ASSERT_TRUE(waitUntil([&] { return queue.doneCount() == kThreads * kPerThread; }, 60s))
        << queue.doneCount() << " of " << kThreads * kPerThread << " processed";
    std::set<std::string> names;
    for (const auto& entry : queue.done()) {
        names.insert(entry.first);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kPerThread)) << "processed twice";
    EXPECT_EQ(queue.mostActive.load(), 1) << "two workers on one queue";
    EXPECT_GT(log.count(kEnded), 1u) << "the workers never ended, so no hand-over was exercised";
}

TEST_F(HeldQueue, ItemsPushedDuringWorkFollowInOrderOnTheSameWorker) {
    queue.push(softwareProduct("B"));
    queue.push(softwareProduct("C"));
    queue.push(softwareProduct("B")); // queued already: nothing happens
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.find("C")->name(), std::string("C"));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return queue.doneCount() == 3; }));
    const auto done = queue.done();
    EXPECT_EQ(done[0].first, "A");
    EXPECT_EQ(done[1].first, "B");
    EXPECT_EQ(done[2].first, "C");
    EXPECT_EQ(done[1].second, done[0].second);
    EXPECT_EQ(done[2].second, done[0].second);
}

// A push says whether it queued anything, and what goes along with it runs only then: not for the
// product being worked on, nor for one waiting already, nor once the queue has stopped.
TEST_F(HeldQueue, APushThatQueuesNothingRunsNothingAlongside) {
    int alongside = 0;
    const auto count = [&] { ++alongside; };
    EXPECT_FALSE(queue.push(softwareProduct("A"), count)) << "being worked on";
    EXPECT_TRUE(queue.push(softwareProduct("B"), count));
    EXPECT_FALSE(queue.push(softwareProduct("B"), count)) << "waiting already";
    EXPECT_EQ(alongside, 1);
    EXPECT_EQ(queue.size(), 2u);
    std::thread opener([&] {
        waitUntil([&] { return queue.size() == 0; });
        gate.open();
    });
    queue.stop();
    opener.join();
    EXPECT_FALSE(queue.push(softwareProduct("C"), count)) << "stopped";
    EXPECT_EQ(alongside, 1);
}

TEST_F(HeldQueue, RemovingTheRunningHeadLeavesTheNextItemQueued) {
    queue.push(softwareProduct("B"));
    EXPECT_TRUE(queue.remove("A"));
    EXPECT_FALSE(queue.remove("A"));
    EXPECT_EQ(queue.head()->name(), std::string("B"));
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return queue.doneCount() == 2; }));
    EXPECT_EQ(queue.done()[1].first, "B");
}

TEST_F(HeldQueue, StopFinishesTheRunningItemAndDropsTheRest) {
    queue.push(softwareProduct("B"));
    // Opened once stop() has dropped what waits: A then ends while the queue stops.
    std::thread opener([&] {
        waitUntil([&] { return queue.size() == 0; });
        gate.open();
    });
    queue.stop();
    opener.join();
    ASSERT_EQ(queue.doneCount(), 1u);
    EXPECT_EQ(queue.done()[0].first, "A");
    EXPECT_EQ(queue.size(), 0u);
}

// Commands act inside notifications and look at the queues there, while installer results empty
// both queues, cancels remove from them and removals take both queue locks.
TEST_F(Queue, QueueLocksAndNotificationsNeverDeadlock) {
    fixtures::Watchdog watchdog(120s, abortAsHung("queue lock order"));
    auto* proxy = new fixtures::FakeProxy;
    proxy->setInstallResult([](const fixtures::FakeProxy::Install&) { return 1; });
    core.setProxy(proxy);

    struct Peeker : Core::Listener {
        Core* core = nullptr;
        void productStatusChanged(Core*, const char*) override {
            (void)core->hasPendingDownloads();
            (void)core->hasPendingUpdates();
        }
    } peeker;
    peeker.core = &core;
    core.addListener(&peeker);

    ASSERT_TRUE(core.addProduct(id::TRAVIK, "Installer", "", Version(1, 0, 0, 0)));
    ASSERT_TRUE(core.addProduct(id::VAZUZIROVAD, "Fetcher", "", Version(1, 0, 0, 0)));
    ProductPtr installer = core.findProduct("Installer");
    // An https link passes the install check without a package on disk.
    installer->setCloud(cloudRecord(Version(2, 0, 0, 0), "i.pkg", "", "https://127.0.0.1:1/i"));

    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (running) {
            core.requestUpdate(installer);
        }
    });
    threads.emplace_back([&] {
        while (running) {
            core.requestDownload("Fetcher"); // no publish record: fails at once
            core.cancel("Fetcher");
        }
    });
    threads.emplace_back([&] {
        while (running) {
            core.removeProduct("nobody");
            core.cancel("Installer");
        }
    });
    std::this_thread::sleep_for(1500ms);
    running = false;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(proxy->installs().empty());
    ASSERT_TRUE(
        waitUntil([&] { return !core.hasPendingDownloads() && !core.hasPendingUpdates(); }));
    core.removeListener(&peeker);
}

TEST_F(Queue, ErrorTexts) {
    const struct {
        int code;
        std::string text;
    } cases[] = {
        {-11, "Cannot verify downloaded file integrity"},
        {-2, "Unexpected Error"},
        {-1, "Unexpected Error"},
        {0, "Unexpected Error"},
        {100, "Unknown error"},
        {7, curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {22, curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Core::errorText(c.code), c.text) << c.code;
    }
}

TEST_F(Queue, UpdateCountsAndProductSetQueries) {
    int firmware = -1, software = -1, total = -1;
    core.countUpdates(firmware, software, total);
    EXPECT_EQ(firmware + software + total, 0);
    EXPECT_TRUE(core.allHaveCloud());
    EXPECT_FALSE(core.anyUpdateAvailable());

    ASSERT_TRUE(core.addProduct(id::TRAVIK, "Newer", "", Version(1, 0, 0, 0)));
    ASSERT_TRUE(core.addProduct(id::TRAVIK, "Same", "", Version(2, 0, 0, 0)));
    ASSERT_TRUE(core.addProduct(id::KESTAR_REMOTE_CONTROLLER, id::KESTAR_REMOTE_CONTROLLER_NAME, "",
                                Version(1, 0, 0, 0)));
    core.findProduct("Newer")->setCloud(cloudRecord(Version(2, 0, 0, 0), "n.pkg", "", ""));
    core.findProduct("Same")->setCloud(cloudRecord(Version(2, 0, 0, 0), "s.pkg", "", ""));
    EXPECT_FALSE(core.allHaveCloud());
    core.findProduct(id::KESTAR_REMOTE_CONTROLLER_NAME)
        ->setCloud(cloudRecord(Version(3, 0, 0, 0), "k.pkg", "", ""));
    EXPECT_TRUE(core.allHaveCloud());
    EXPECT_TRUE(core.anyUpdateAvailable());
    core.countUpdates(firmware, software, total);
    EXPECT_EQ(firmware, 0);
    EXPECT_EQ(software, 2);
    EXPECT_EQ(total, 2);

    EXPECT_TRUE(core.updateAvailable("Newer"));
    EXPECT_FALSE(core.updateAvailable("Same"));
    EXPECT_FALSE(core.updateAvailable("nobody"));
    core.findProduct("Same")->setActive(false); // switching mode is an update too
    EXPECT_TRUE(core.updateAvailable("Same"));

    // Only the eight uploadable firmware kinds go through the update queue, besides software.
    const struct {
        const char* type;
        bool updatable;
    } kinds[] = {{id::KESTAR_FIRMWARE, true},     {id::VANTO_III_FIRMWARE_DANTE, true},
                 {id::ZR26_FIRMWARE, true},       {id::VANTO_FIRMWARE, false},
                 {id::ORVEN_FIRMWARE, false},     {id::TRAVIK, true},
                 {id::VELMORA_AUDIO_DEVICE, true}};
    for (const auto& kind : kinds) {
        auto product = std::make_shared<Product>(kind.type, "x", "", Version());
        EXPECT_EQ(core.isQueueUpdatable(product), kind.updatable) << kind.type;
    }
}

} // namespace
} // namespace zr::portal
