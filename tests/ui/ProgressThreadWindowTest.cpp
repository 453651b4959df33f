/*
 * Runs jobs behind the modal progress dialog and checks what it shows, when it ends and what run
 * returns. run blocks its caller in a nested event loop, so a WhileRunning timer gets the turns on
 * the GUI thread: it finds the dialog, reads or prods it, then frees the held job through a
 * promise or an atomic flag. The job waits on its own thread until then, which keeps the dialog
 * up. The geometry tests build the dialog directly, with no job.
 */
#include "ProgressThreadWindow.h"
#include "Theme.h"
#include "UiSupport.h"

#include "fixtures/Threads.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <future>
#include <thread>

using QZRProgressThreadWindow::Instance;
using QZRProgressThreadWindow::IWindow;

namespace {

Instance* visibleDialog() {
    auto* dialog = qobject_cast<Instance*>(QApplication::activeModalWidget());
    return dialog != nullptr && dialog->isVisible() ? dialog : nullptr;
}

// Calls step on the GUI thread every few milliseconds while the test's run is up.
class WhileRunning {
public:
    // The steps stop when this object goes. Declare it after everything that step captures by
    // reference: locals are destroyed in reverse order, so no tick can then reach a dead variable.
    explicit WhileRunning(std::function<void()> step) {
        QObject::connect(&timer_, &QTimer::timeout, std::move(step));
        timer_.start(5);
    }

private:
    QTimer timer_;
};

// deleteLater takes effect when control returns to an event loop, and a test body may run outside
// one. The null receiver covers all objects of this thread.
void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ProgressThreadWindowTest, AHeldJobUpdatesTheDialogAndEscapeLeavesItUp) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> updated{false};
    QPointer<Instance> seen;
    QString title, message;
    int value = -1;
    bool stayedUp = false;
    int maximum = -1;

    WhileRunning check([&] {
        Instance* dialog = visibleDialog();
        // seen doubles as the once-only flag. It is set before processEvents, which may let the
        // timer tick again inside this step: the inner call returns here, so release.set_value,
        // which throws on a second call, runs once.
        if (dialog == nullptr || !updated || seen) {
            return;
        }
        seen = dialog;
        // The job's changes arrive as queued signals; give them a pass of the nested loop.
        QCoreApplication::processEvents();
        title = dialog->titleLabel->text();
        message = dialog->messageLabel->text();
        value = dialog->progressBar->value();
        maximum = dialog->progressBar->maximum();
        // The key, reject and close are three ways to dismiss a dialog, and it must resist each
        // while the job is held. stayedUp is read before the release, since afterwards the dialog
        // may rightly go.
        QTest::keyClick(dialog, Qt::Key_Escape);
        dialog->reject();
        EXPECT_FALSE(dialog->close());
        stayedUp = dialog->isVisible();
        release.set_value();
    });

    // Starts as the opposite of the expected value, so the check below also shows that run wrote
    // to it.
    bool abandoned = true;
    const int result = QZRProgressThreadWindow::run(
        nullptr, QSize(400, 120), "Querying Server", "Please Wait...", 0, 100,
        [&](IWindow* w) {
            w->setTitle("Licence");
            w->setMessage("Fetching the text");
            w->setProgressValue(40);
            updated = true;
            released.wait();
            return 7;
        },
        &abandoned);

    EXPECT_EQ(result, 7);
    EXPECT_FALSE(abandoned);
    ASSERT_TRUE(seen);
    EXPECT_EQ(title, "Licence");
    EXPECT_EQ(message, "Fetching the text");
    EXPECT_EQ(value, 40);
    EXPECT_EQ(maximum, 100);
    EXPECT_TRUE(stayedUp);
    EXPECT_FALSE(seen->isVisible());
    flushDeletes();
    EXPECT_TRUE(seen.isNull()); // no parent: gone after the next pass
}

TEST(ProgressThreadWindowTest, StartsWithTheGivenTextsAndRange) {
    struct Case {
        int minimum, maximum;
    };
    // 0..0 is Qt's busy bar. 5..10 tells a bar that starts at its minimum from one that starts at
    // zero: value must read 5.
    for (const Case c : {Case{0, 0}, Case{0, 100}, Case{5, 10}}) {
        SCOPED_TRACE(testing::Message() << c.minimum << ".." << c.maximum);
        QString title, message;
        int minimum = -1, maximum = -1, value = -1;
        std::atomic<bool> seen{false};
        WhileRunning check([&] {
            if (Instance* dialog = visibleDialog(); dialog != nullptr && !seen) {
                title = dialog->titleLabel->text();
                message = dialog->messageLabel->text();
                minimum = dialog->progressBar->minimum();
                maximum = dialog->progressBar->maximum();
                value = dialog->progressBar->value();
                seen = true;
            }
        });
        const int result = QZRProgressThreadWindow::run(
            nullptr, QSize(300, 100), "Title", "Message", c.minimum, c.maximum, [&](IWindow*) {
                fixtures::waitUntil([&] { return seen.load(); });
                return c.maximum;
            });
        EXPECT_EQ(result, c.maximum);
        EXPECT_EQ(title, "Title");
        EXPECT_EQ(message, "Message");
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(value, c.minimum);
        flushDeletes();
    }
}

// Quitting ends every nested event loop, the dialog's too; run must still wait for the job,
// which writes into memory of run's caller up to its last moment, and tells the job it is
// abandoned.
TEST(ProgressThreadWindowTest, QuitDuringAHeldJobDoesNotEndRunEarly) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::thread releaser;
    int result = -1;
    bool jobDone = false;
    bool doneWhenRunReturned = false;
    std::atomic<bool> abandonedBefore{true};
    std::atomic<bool> abandonedAfter{false};
    bool callerTold = false;

    WhileRunning quitOnce([&] {
        // A joinable releaser marks the quit as sent, so later ticks neither quit nor release
        // again. holding ensures that the job has read isAbandoned before the quit.
        if (holding && visibleDialog() != nullptr && !releaser.joinable()) {
            QCoreApplication::quit();
            // The release needs its own thread, as the quit ends the loops that drive this timer.
            // The 300 ms give a run that fails to wait time to return while the job is still held.
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                release.set_value();
            });
        }
    });
    QTimer::singleShot(0, [&] {
        // The buffer belongs to this handler and is freed when it returns, so the job's write
        // through text is valid only because run outlasts the job.
        auto buffer = std::make_unique<std::string>();
        result = QZRProgressThreadWindow::run(
            nullptr, QSize(300, 100), "T", "M", 0, 0,
            [&, text = buffer.get()](IWindow* window) {
                abandonedBefore = window->isAbandoned();
                holding = true;
                released.wait();
                abandonedAfter = window->isAbandoned();
                text->assign("licence text");
                jobDone = true;
                return 3;
            },
            &callerTold);
        // Copied as run returns: by the end of the test the job could have finished in any case.
        doneWhenRunReturned = jobDone;
        EXPECT_EQ(*buffer, "licence text");
    });
    QApplication::exec(); // ended by the quit
    releaser.join();
    EXPECT_EQ(result, 3);
    EXPECT_TRUE(doneWhenRunReturned);
    EXPECT_FALSE(abandonedBefore);
    EXPECT_TRUE(abandonedAfter) << "the quit is told to the job";
    EXPECT_TRUE(callerTold) << "and to the caller";
    EXPECT_EQ(visibleDialog(), nullptr);
    flushDeletes();
}

// Told to quit once the job has returned, before the dialog's loop has heard of it: the quit ends
// that loop all the same, and the caller learns so, with the job's result. The quit comes from a
// timer's handler in the dialog's loop: what the job posts meanwhile waits for the loop's next
// pass, which the quit does not let come.
TEST(ProgressThreadWindowTest, AQuitBeforeTheJobsEndIsHeardIsToldToTheCaller) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returning{false};
    bool quitting = false;
    bool returnedFirst = false;
    int result = -1;
    bool abandoned = false;

    WhileRunning quitOnce([&] {
        if (visibleDialog() == nullptr || quitting) {
            return;
        }
        quitting = true;
        release.set_value();
        // Both conditions count: returning shows that the job reached its end, while zero threads
        // alone could mean that its thread had not started. The name is cut because Linux keeps
        // only 15 characters of a thread's name.
        returnedFirst = fixtures::waitUntil([&] {
            return returning && fixtures::liveThreads("QZRProgressThre") == 0; // 15 characters
        });
        QCoreApplication::quit();
    });
    QTimer::singleShot(0, [&] {
        result = QZRProgressThreadWindow::run(
            nullptr, QSize(300, 100), "T", "M", 0, 0,
            [&](IWindow*) {
                released.wait();
                returning = true;
                return 8;
            },
            &abandoned);
    });
    QApplication::exec(); // ended by the quit
    EXPECT_TRUE(returnedFirst) << "the job and its thread ended before the quit";
    EXPECT_EQ(result, 8);
    EXPECT_TRUE(abandoned);
    EXPECT_EQ(visibleDialog(), nullptr);
    flushDeletes();
}

TEST(ProgressThreadWindowTest, WithAParentTheDialogStaysAsAHiddenChild) {
    QWidget parent;
    QPointer<Instance> seen;
    bool wasVisible = false;
    std::atomic<bool> looked{false};
    WhileRunning check([&] {
        if (!seen) {
            seen = parent.findChild<Instance*>();
            wasVisible = seen && seen->isVisible() && seen->isWindow();
            looked = wasVisible;
        }
    });
    const int result =
        QZRProgressThreadWindow::run(&parent, QSize(300, 100), "T", "M", 0, 0, [&](IWindow*) {
            fixtures::waitUntil([&] { return looked.load(); });
            return -5;
        });
    EXPECT_EQ(result, -5);
    // A deletion that run had asked for would happen here, so seen still being set afterwards
    // shows that the parent kept the dialog.
    flushDeletes();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(wasVisible);
    EXPECT_EQ(seen->parent(), &parent);
    EXPECT_FALSE(seen->isVisible());
}

// A job this short may be over before the dialog's loop starts, which must not leave run waiting.
// Returning i shows that each run hands back its own job's result, not an earlier one.
TEST(ProgressThreadWindowTest, InstantJobsInARow) {
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(QZRProgressThreadWindow::run(nullptr, QSize(200, 80), "T", "M", 0, 0,
                                               [i](IWindow*) { return i; }),
                  i);
        flushDeletes();
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<Instance*>(widget), nullptr);
    }
}

class ProgressGeometryTest : public ::testing::Test {
protected:
    // The factor outlives a test, so it is reset here, which also covers a test that ends early at
    // a fatal check.
    ~ProgressGeometryTest() override { setScaleFactor(1.0f); }
};

TEST_F(ProgressGeometryTest, OffsetsFollowTheFactorAndTheTitleSizeDoesNot) {
    // Offsets are 14 times the factor and the bar's height 16 times. At 1.0 the width is 560 - 2 ×
    // 14 = 532 and the bar's top 280 - 14 - 16 = 250; at 2.0 they are 560 - 56 = 504 and 280 - 28
    // - 32 = 220. The title's height stays 56.
    struct Case {
        float factor;
        QRect title, message, bar;
    };
    // clang-format off
    const Case cases[] = {
        {1.0f, QRect(14, 14, 532, 56), QRect(14, 14, 532, 252), QRect(14, 250, 532, 16)},
        {2.0f, QRect(28, 28, 504, 56), QRect(28, 28, 504, 224), QRect(28, 220, 504, 32)},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        setScaleFactor(c.factor);
        Instance dialog(nullptr, QSize(560, 280));
        EXPECT_EQ(dialog.size(), QSize(560, 280));
        EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(dialog.titleLabel->geometry(), c.title);
        EXPECT_EQ(dialog.messageLabel->geometry(), c.message);
        EXPECT_EQ(dialog.progressBar->geometry(), c.bar);
        EXPECT_EQ(dialog.titleLabel->font().pixelSize(), 16);
        EXPECT_EQ(dialog.progressBar->maximum(), 0); // busy until run sets a range
        EXPECT_FALSE(dialog.progressBar->isTextVisible());
    }
}

TEST_F(ProgressGeometryTest, PaintsARoundedPanelInTheBaseColour) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Base, QColor(10, 200, 30));
    palette.setColor(QPalette::Window, QColor(90, 90, 90));
    const QPalette old = QApplication::palette();
    // Set before the dialog is built and put back once the picture is taken, so that later tests
    // do not inherit these colours.
    QApplication::setPalette(palette);
    setScaleFactor(2.0f);
    Instance dialog(nullptr, QSize(300, 200));
    const QImage image = dialog.grab().toImage();
    QApplication::setPalette(old);
    EXPECT_EQ(image.pixelColor(20, 100), QColor(10, 200, 30)); // inside the panel, left of labels
    EXPECT_EQ(image.pixelColor(3, 100), QColor(90, 90, 90));   // the margin outside it
    EXPECT_EQ(image.pixelColor(9, 9), QColor(90, 90, 90));     // cut off by the rounded corner
}

} // namespace
