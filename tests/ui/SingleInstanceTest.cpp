#include "SingleInstance.h"

#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>

using zr::portal::InstanceBlock;
using zr::portal::ipc;

namespace {

using namespace std::chrono_literals;

// How long a run of the guard program may take to start, tell its line or end: it starts a
// sanitizer build of Qt's application object, and ten of them may start at once.
constexpr auto kLimit = 60s;

QString uniqueKey() {
    return QStringLiteral("redazera_test_") + QUuid::createUuid().toString(QUuid::Id128);
}

// Each test has its own key and its own temporary folder, where the guard's key and lock files
// live; peek reads and writes the block as another instance would.
class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() : tmp_("TMPDIR", folder_.path()), key_(uniqueKey()), peek_(key_) {}
    ~SingleInstanceTest() override {
        peek_.detach();
        removeLeftOverIpc();
    }

    // A killed instance leaves its block and the block's lock in the kernel; those of this
    // test's key go with the test.
    void removeLeftOverIpc() const {
        const QDir dir(QString::fromStdString(folder_.path()));
        for (const QString& name : dir.entryList({QStringLiteral("qipc_*")}, QDir::Files)) {
            if (name.endsWith(QLatin1String(".lock")) || name.endsWith(QLatin1String(".turn"))) {
                continue;
            }
            const key_t key = ftok(QFile::encodeName(dir.filePath(name)).constData(), 'Q');
            if (const int semaphore = semget(key, 0, 0); key != -1 && semaphore >= 0) {
                semctl(semaphore, 0, IPC_RMID);
            }
            if (const int memory = shmget(key, 0, 0); key != -1 && memory >= 0) {
                shmctl(memory, IPC_RMID, nullptr);
            }
        }
    }

    InstanceBlock* peek() {
        if (!peek_.isAttached()) {
            peek_.attach();
        }
        return static_cast<InstanceBlock*>(peek_.data());
    }

    fixtures::TempFolder folder_;
    fixtures::ScopedEnv tmp_;
    QString key_;
    QSharedMemory peek_;
};

TEST_F(SingleInstanceTest, CountsInstancesAndTheFirstResetsALeftOverBlock) {
    {
        ipc first(key_);
        ASSERT_NE(peek(), nullptr);
        EXPECT_EQ(peek()->count, 1);
        EXPECT_EQ(peek()->request, 0);
        {
            ipc second(key_);
            EXPECT_EQ(peek()->count, 2);
        }
        EXPECT_EQ(peek()->count, 1);
    }
    // What a killed instance leaves: a block that counts it still, with a request pending.
    peek()->count = 5;
    peek()->request = 1;
    ipc next(key_);
    EXPECT_EQ(peek()->count, 1);
    EXPECT_EQ(peek()->request, 0);
    ipc later(key_);
    EXPECT_EQ(peek()->count, 2);
}

// Qt's temporary path is empty when TMPDIR names a missing folder: the guard's lock files then go
// to /tmp, never to the filesystem root. A link planted under a lock file's name is not followed.
TEST_F(SingleInstanceTest, ItsFilesStayInAnExistingFolderAndLinksAreNotFollowed) {
    const QString name = QFileInfo(peek_.nativeKey()).fileName();
    const QStringList files = {name + QStringLiteral(".lock"), name + QStringLiteral(".turn")};
    {
        fixtures::ScopedEnv missing("TMPDIR", folder_.path() + "/missing");
        ipc guard(key_);
        for (const QString& file : files) {
            SCOPED_TRACE(file.toStdString());
            EXPECT_FALSE(QFile::exists(QStringLiteral("/") + file));
        }
        EXPECT_TRUE(QFile::exists(QStringLiteral("/tmp/") + name + QStringLiteral(".lock")));
    }
    for (const QString& file : files) {
        QFile::remove(QStringLiteral("/tmp/") + file);
    }

    const QDir folder(QString::fromStdString(folder_.path()));
    const QString target = folder.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QFile::link(target, folder.filePath(name + QStringLiteral(".turn"))));
    ipc guard(key_);
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(peek(), nullptr) << "runs unguarded";
}

// A count the first instance reset may miss instances that were still leaving; a later start
// must still see that one instance runs.
TEST_F(SingleInstanceTest, ALaterStartCountsAtLeastTwoWhileTheFirstRuns) {
    ipc first(key_);
    peek()->count = 0;
    ipc second(key_);
    EXPECT_EQ(peek()->count, 2);
}

TEST_F(SingleInstanceTest, OnlyBitZeroOfTheRequestAsksForTheFront) {
    struct Case {
        std::uint8_t request;
        int emitted;
        std::uint8_t after;
    };
    const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 2}, {3, 1, 0}, {0xFF, 1, 0}};
    ipc guard(key_);
    QSignalSpy spy(&guard, &ipc::signalSetWindowForeground);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request));
        spy.clear();
        peek()->request = c.request;
        guard.checkForegroundRequest();
        EXPECT_EQ(spy.count(), c.emitted);
        EXPECT_EQ(peek()->request, c.after);
        guard.checkForegroundRequest(); // a request is announced once
        EXPECT_EQ(spy.count(), c.emitted);
    }
}

TEST_F(SingleInstanceTest, TheTimerLooksEverySecond) {
    ipc guard(key_);
    QSignalSpy spy(&guard, &ipc::signalSetWindowForeground);
    peek()->request = 1;
    EXPECT_TRUE(spy.wait(static_cast<int>((1s + fixtures::leeway(1s)).count())));
    EXPECT_EQ(peek()->request, 0);
}

// Runs of the guard program, each with the test's key and temporary folder.
class GuardProgramTest : public SingleInstanceTest {
protected:
    std::unique_ptr<fixtures::ChildProcess> start(const std::vector<std::string>& prefix = {},
                                                  std::vector<std::string> environment = {}) {
        std::vector<std::string> args = prefix;
        args.emplace_back(GUARD_PROBE);
        const std::string output = folder_.file("out" + std::to_string(++started_));
        outputs_.push_back(output);
        environment.push_back("REDAZERA_INSTANCE_KEY=" + key_.toStdString());
        environment.push_back("TMPDIR=" + folder_.path());
        return std::make_unique<fixtures::ChildProcess>(args, output, environment);
    }

    // This run's sanitizer options for a program of another user: the suppressions files, which
    // may lie in a checkout only this user can read, copied into the shared folder. A sanitizer
    // that cannot read its suppressions ends the program at once.
    std::vector<std::string> sanitizerOptionsForAnotherUser() const {
        std::vector<std::string> options;
        for (const char* name : {"TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            std::string value = qEnvironmentVariable(name).toStdString();
            const std::string key = "suppressions=";
            const size_t at = value.find(key);
            if (at != std::string::npos) {
                const size_t begin = at + key.size();
                const size_t end = std::min(value.find(' ', begin), value.size());
                const std::string copy = folder_.file(std::string(name) + ".supp");
                fixtures::writeFile(copy, fixtures::readFile(value.substr(begin, end - begin)));
                chmod(copy.c_str(), 0644);
                value.replace(begin, end - begin, copy);
            }
            if (!value.empty()) {
                options.push_back(std::string(name) + "=" + value);
            }
        }
        return options;
    }

    std::string output(size_t index) const { return fixtures::readFile(outputs_.at(index)); }

    bool waitForOutput(size_t index, const std::string& text) const {
        return fixtures::waitUntil([&] { return output(index).find(text) != std::string::npos; },
                                   kLimit);
    }

    int started_ = 0;
    std::vector<std::string> outputs_;
};

TEST_F(GuardProgramTest, ASecondStartAsksTheFirstForTheFrontAndLeaves) {
    auto first = start();
    ASSERT_TRUE(waitForOutput(0, "first\n"));
    for (size_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        auto second = start();
        EXPECT_EQ(second->waitFor(kLimit), std::optional<int>(0));
        EXPECT_EQ(output(n), "second\n");
        // Seen within a tick, then cleared: the next start's request shows as a new line.
        std::string expected = "first\n";
        for (size_t i = 0; i < n; ++i) {
            expected += "foreground\n";
        }
        EXPECT_TRUE(fixtures::waitUntil([&] { return output(0) == expected; }, kLimit));
    }
    EXPECT_EQ(peek()->count, 1);
    EXPECT_EQ(peek()->request, 0);
    EXPECT_TRUE(first->signal(SIGTERM));
    EXPECT_EQ(first->waitFor(kLimit), std::optional<int>(0));
}

TEST_F(GuardProgramTest, AKilledFirstInstanceDoesNotLockTheNextOut) {
    auto first = start();
    ASSERT_TRUE(waitForOutput(0, "first\n"));
    EXPECT_TRUE(first->signal(SIGKILL));
    EXPECT_EQ(first->waitFor(kLimit), std::optional<int>(-1));
    auto next = start();
    EXPECT_TRUE(waitForOutput(1, "first\n"));
    EXPECT_FALSE(next->waitFor(200ms).has_value()); // still running
    auto third = start();
    EXPECT_EQ(third->waitFor(kLimit), std::optional<int>(0));
    EXPECT_EQ(output(2), "second\n");
}

TEST_F(GuardProgramTest, TenSimultaneousStartsLeaveOne) {
    std::vector<std::unique_ptr<fixtures::ChildProcess>> starts;
    for (int i = 0; i < 10; ++i) {
        starts.push_back(start());
    }
    std::vector<std::optional<int>> codes(starts.size());
    const auto exited = [&] {
        for (size_t i = 0; i < starts.size(); ++i) {
            if (!codes[i]) {
                codes[i] = starts[i]->waitFor(0ms);
            }
        }
        return std::count_if(codes.begin(), codes.end(),
                             [](const auto& c) { return c.has_value(); });
    };
    EXPECT_TRUE(fixtures::waitUntil([&] { return exited() == 9; }, kLimit));
    std::this_thread::sleep_for(200ms); // room for a wrong tenth exit to show
    EXPECT_EQ(exited(), 9);
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(i);
        if (codes[i]) {
            EXPECT_EQ(*codes[i], 0);
            EXPECT_EQ(output(i), "second\n");
        } else {
            EXPECT_TRUE(waitForOutput(i, "first\n"));
        }
    }
}

// Another user's block can be neither attached nor created; that start runs unguarded, and
// writes nothing into anybody's memory.
TEST_F(GuardProgramTest, ABlockOfAnotherUserLeavesTheStartUnguarded) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to start a program as another user";
    }
    ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0); // shared like /tmp
    auto first = start();
    ASSERT_TRUE(waitForOutput(0, "first\n"));
    auto other = start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                       sanitizerOptionsForAnotherUser());
    EXPECT_TRUE(waitForOutput(1, "first unguarded\n")) << output(1);
    EXPECT_FALSE(other->waitFor(200ms).has_value());
    EXPECT_TRUE(other->signal(SIGTERM));
    EXPECT_EQ(other->waitFor(kLimit), std::optional<int>(0));
    EXPECT_EQ(peek()->count, 1);
    EXPECT_EQ(peek()->request, 0);
    EXPECT_EQ(output(0), "first\n");
}

} // namespace
