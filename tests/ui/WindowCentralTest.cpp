/*
 * Tests the product list window against an engine and a local publish server, both supplied by a
 * rig. Products added to the engine become rows and set off a sync pass, and the pass's result
 * comes back to the list as signalSyncFinished, which drives the banner, its countdown and the
 * own-application flag. Some tests hold the server's answer or the timer to look at states in
 * between, while others emit the signal themselves to skip the network. Results that cross threads
 * are awaited by running GUI events, not read at once.
 */
#include "WindowCentral.h"
#include "WindowGroup.h"
#include "WindowMessage.h"
#include "WindowProduct.h"

#include "ListSupport.h"
#include "UiSupport.h"

#include "fixtures/Watchdog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Kind = fixtures::EngineRecorder::Kind;
using S = zr::portal::Product;

constexpr const char* kConf = "/varaPublishConf.json";
// Kept without a full stop because the list adds what follows: a stop alone, or a stop and a
// second line about the cache.
constexpr const char* kContactError = "Failed to contact Velmora Technologies Server";
const QString kQuerying = "Querying Velmora Technologies server. Please wait...";
const QString kHide = "<a href=\"Hide\" style=\"color: rgb(101,161,251);\">Hide</a>";
const QString kRetry = "<a href=\"ReSync\" style=\"color: rgb(101,161,251);\">Retry</a>";

// The hidden flag is checked instead of isVisible, which would be false for as long as the list
// itself is not shown.
bool bannerShows(Window::Central& list, const QString& text) {
    return !list.message()->isHidden() && list.message()->textLabel()->text() == text;
}

TEST(List, FirstBannerText) {
    // Of these settings only 1 and 3 disable updates; 0, -1 and a missing line all lead to the
    // ordinary text.
    const struct {
        const char* line;
        QString text;
    } cases[] = {
        {"disable_this=1", "Software/Firmware update has been disabled by your administrator"},
        {"disable_this=3", "Software/Firmware update has been disabled by your administrator"},
        {"disable_this=0", "No compatible software/hardware has been detected"},
        {"disable_this=-1", "No compatible software/hardware has been detected"},
        {"", "No compatible software/hardware has been detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fixtures::ListRig rig({c.line});
        Window::Central& list = rig.makeList();
        EXPECT_TRUE(bannerShows(list, c.text));
        EXPECT_EQ(list.message()->linkLabel()->text(), kHide);
        // The banner and the summary hold the first two layout places, so product rows start at
        // index 2. The separator test relies on this.
        EXPECT_EQ(list.listLayout()->itemAt(0)->widget(), list.message());
        EXPECT_EQ(list.listLayout()->itemAt(1)->widget(), list.all());
    }

    // An engine without a platform proxy has no settings to read.
    fixtures::TempHome home;
    // Declared after the temporary home and before the list, so the list goes first, then the
    // engine, then the home.
    Core bare;
    Window::Central list(nullptr, &bare);
    EXPECT_EQ(list.message()->textLabel()->text(),
              "No compatible software/hardware has been detected");
}

// Querying while the server is asked, hidden on the second tick after success.
TEST(List, BannerDuringASuccessfulSync) {
    fixtures::ListRig rig;
    fixtures::PublishServer::Route held;
    held.body = R"({"products":[],"firmware_generations":[]})";
    // The answer is held from its first byte until release, which keeps the pass in its querying
    // state for as long as the test needs. The route must be set before a product is added, since
    // that starts the pass.
    held.stallAfter = 0;
    rig.environment.publish.setRoute(kConf, held);
    Window::Central& list = rig.makeList();
    // The timer is held so that the countdown moves by the explicit ticks alone and its exact
    // values can be checked.
    rig.holdTimer();
    rig.add(id::TRAVIK, "Travik");
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return bannerShows(list, kQuerying); }));
    EXPECT_EQ(list.message()->linkLabel()->text(), kHide);
    // -1 means that no countdown is running.
    EXPECT_EQ(list.hideCountdown, -1);

    rig.environment.publish.release();
    // Success starts the countdown at 2000 and each tick takes off 1000: the first leaves 1000 and
    // the banner up, the second hides it and returns the value to -1.
    ASSERT_TRUE(fixtures::processEventsUntil([&] { return list.hideCountdown == 2000; }));
    rig.tick();
    EXPECT_TRUE(bannerShows(list, kQuerying)) << "first tick";
    EXPECT_EQ(list.hideCountdown, 1000);
    rig.tick();
    EXPECT_TRUE(list.message()->isHidden()) << "second tick";
    EXPECT_EQ(list.hideCountdown, -1);
}

TEST(List, BannerAfterAFailedSync) {
    {
        SCOPED_TRACE("no cache");
        fixtures::ListRig rig;
        // The rig is new, so there is no earlier answer to fall back on and the text has one line,
        // matched by the height of 28. The cached case below has two lines and 42.
        rig.environment.publish.setBody(kConf, "", 404);
        Window::Central& list = rig.makeList();
        rig.add(id::TRAVIK, "Travik");
        EXPECT_TRUE(fixtures::processEventsUntil(
            [&] { return bannerShows(list, QString(kContactError) + "."); }));
        EXPECT_EQ(list.message()->linkLabel()->text(), kRetry);
        EXPECT_EQ(list.message()->maximumHeight(), 28);
    }
    {
        SCOPED_TRACE("from the cache");
        fixtures::ListRig rig;
        Window::Central& list = rig.makeList();
        rig.add(id::TRAVIK, "Travik");
        // The first pass has to succeed, as it writes the cache that the failing second pass falls
        // back on.
        ASSERT_TRUE(
            rig.recorder.waitFor([&] { return rig.recorder.count(Kind::SyncFinished) >= 1; }, 20s));
        ASSERT_EQ(rig.recorder.syncErrors().back(), "");
        const std::string cache = rig.core().publishConfLocation(true);
        // Makes the cache an hour old. The time is then read back from the file, so the expected
        // banner uses what the file system really stored, and the bound of 3700 seconds allows 100
        // for slow runs.
        fixtures::setMtime(cache, 3600);
        const QDateTime cachedAt = QFileInfo(QString::fromStdString(cache)).lastModified();
        ASSERT_LT(cachedAt.secsTo(QDateTime::currentDateTime()), 3700);

        rig.environment.publish.setBody(kConf, "", 404);
        // The link is activated by hand with the target that Retry carries, which starts the
        // second pass without waiting for a real click.
        list.message()->showText("Failed.", "<a href=\"ReSync\">Retry</a>");
        emit list.message()->linkLabel()->linkActivated("ReSync");
        const QString expected =
            QString(kContactError) +
            ".\nThe information below is from the last time you have been in sync (" +
            QLocale::system().toString(cachedAt, QLocale::ShortFormat) + ").";
        EXPECT_TRUE(fixtures::processEventsUntil([&] { return bannerShows(list, expected); }))
            << list.message()->textLabel()->text().toStdString();
        EXPECT_EQ(list.message()->linkLabel()->text(), kRetry);
        EXPECT_EQ(list.message()->maximumHeight(), 42);
    }
}

// A failure reported right after a success keeps its text: the success's countdown is gone.
TEST(List, NewBannerTextCancelsTheCountdown) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    rig.holdTimer();
    // An empty error text stands for success; the second argument tells whether the data came from
    // the cache.
    emit list.signalSyncFinished("", false);
    EXPECT_EQ(list.hideCountdown, 2000);
    emit list.signalSyncFinished(kContactError, false);
    EXPECT_EQ(list.hideCountdown, -1);
    // Two ticks would finish a countdown of 2000, so three prove that none is left running.
    for (int tick = 0; tick < 3; ++tick) {
        rig.tick();
    }
    EXPECT_TRUE(bannerShows(list, QString(kContactError) + "."));

    emit list.signalSyncFinished("", false);
    rig.tick();
    rig.tick();
    EXPECT_TRUE(list.message()->isHidden()) << "a later success hides it";
}

TEST(List, OwnApplicationFlag) {
    fixtures::ListRig rig;
    ProductPtr own = rig.add(id::REDAZERA, "REDazera", Version(1, 0, 0, 0));
    Window::Central& list = rig.makeList();
    own->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0)));
    const struct {
        const char* what;
        const char* error;
        bool cache;
        Version released;
        int flag;
    } steps[] = {
        {"a failure decides nothing", kContactError, false, Version(2, 0, 0, 0), -1},
        {"the first success decides", "", false, Version(2, 0, 0, 0), 0},
        {"a later success leaves it", "", false, Version(1, 0, 0, 0), 0},
        {"the cache decides again", kContactError, true, Version(1, 0, 0, 0), 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        own->setCloud(fixtures::publishRecord(step.released));
        emit list.signalSyncFinished(step.error, step.cache);
        EXPECT_EQ(list.ownAppUpToDate, step.flag);
    }
}

// While a sync pass waits on a server that does not answer, the GUI thread's additions, the
// banner's "Retry" and a resync come back at once and the rows show.
TEST(List, GuiThreadNeverWaitsOnASyncPass) {
    fixtures::ListRig rig;
    fixtures::PublishServer::Route held;
    held.body = R"({"products":[]})";
    held.stallAfter = 0;
    rig.environment.publish.setRoute(kConf, held);
    Window::Central& list = rig.makeList();
    rig.add(id::VAZUZIROVAD, "VAZuzirovad");
    ASSERT_TRUE(fixtures::processEventsUntil([&] { return bannerShows(list, kQuerying); }));
    // The banner alone does not prove that the request has gone out; the hit count does, so the
    // calls below really meet a pass that is waiting on the network.
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        return rig.environment.publish.hits(kConf) == 1u;
    })) << "the pass waits on the network";
    {
        // A blocked GUI thread could never reach a failing check, so the watchdog ends the whole
        // process after 10 seconds. The block limits it to the calls that must not wait.
        fixtures::Watchdog watchdog(10s, [] {
            fprintf(stderr, "watchdog: the GUI thread waited on the sync pass\n");
            fflush(stderr);
            std::abort();
        });
        rig.add(id::TRAVIK, "Travik");
        rig.add(id::KESTAR_FIRMWARE, "Kestar One", Version(1, 0, 0, 0));
        rig.add(id::ORVEN_FIRMWARE, "Orven One", Version(1, 0, 0, 0));
        list.message()->showText("Failed.", "<a href=\"ReSync\">Retry</a>");
        emit list.message()->linkLabel()->linkActivated("ReSync");
        rig.core().setForceRefetch();
        rig.core().sync();
    }
    EXPECT_EQ(rig.rows(4).size(), 2u);
    EXPECT_EQ(rig.rows(0).size(), 2u);
    EXPECT_EQ(rig.rows(3).size(), 1u);
    // Neither Retry nor the forced resync has sent a second request while the first is unanswered.
    EXPECT_EQ(rig.environment.publish.hits(kConf), 1u) << "still the one pass";
    // The held answer has to be let go, or the pass could not finish.
    rig.environment.publish.release();
    EXPECT_TRUE(
        rig.recorder.waitFor([&] { return rig.recorder.count(Kind::SyncFinished) >= 1; }, 20s));
}

// The separator shows only while the "--uid" product is listed among other top-level rows.
TEST(List, SeparatorFollowsTheUidProduct) {
    fixtures::ListRig rig;
    ProductPtr own = rig.add(id::REDAZERA, "REDazera");
    Window::Central& list = rig.makeList();
    auto* separator = new Window::Separator(&list);
    list.listLayout()->addWidget(separator);
    separator->hide();
    auto* extra = new Window::Product(&list, rig.add(id::TRAVIK, "Travik"));
    list.listLayout()->addWidget(extra);
    // Index 2 is the first place after banner and summary. The own product was added before the
    // list was made, so its row comes ahead of the separator and the extra row.
    auto* ownRow = dynamic_cast<Window::ProductBase*>(list.listLayout()->itemAt(2)->widget());
    ASSERT_TRUE(ownRow);

    // Removed rows do not count as listed, so the separator needs the own row and at least one
    // other still present. The order matters for the last case: an empty uid changes nothing, so
    // the separator stays shown from the case before, although both rows are marked removed.
    const struct {
        const char* what;
        const char* uid;
        bool extraRemoved;
        bool ownRemoved;
        bool shown;
    } cases[] = {
        {"found among two", "REDazera", false, false, true},
        {"the other one removed", "REDazera", true, false, false},
        {"not listed", "Elsewhere", false, false, false},
        {"found, itself removed", "REDazera", false, true, false},
        {"found among two again", "REDazera", false, false, true},
        {"no uid: left as it was", "", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.manager.setUid(c.uid);
        extra->setRemoved(c.extraRemoved);
        ownRow->setRemoved(c.ownRemoved);
        list.updateSeperator();
        EXPECT_EQ(!separator->isHidden(), c.shown);
    }
    EXPECT_EQ(separator->maximumHeight(), 28);
}

// A tick repaints the rows of updating devices; once the list is gone, with its rows and summary,
// notifications reach none of them.
TEST(List, GoneListHearsNothing) {
    fixtures::ListRig rig;
    ProductPtr device = rig.add(id::ORVEN_FIRMWARE, "Orven One", Version(1, 0, 0, 0));
    // Held by the test itself, not made by the rig, so that it can be destroyed while the engine
    // lives on.
    auto list = std::make_unique<Window::Central>(nullptr, &rig.core());
    list->resize(640, 600);
    list->show();
    // The device must be updating before the tick, or its row would have no reason to repaint.
    rig.core().setProductStatus(device, S::FirmwareUpdating);
    ASSERT_TRUE(fixtures::processEventsUntil([&] { return list->isVisible(); }));
    // QTimer's timeout is a private signal that outside code cannot emit, so it is invoked by
    // name. This gives a tick at once, without waiting for the interval.
    QMetaObject::invokeMethod(list->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly),
                              "timeout");
    list.reset();
    // Nothing is left registered: notifications reach no widget.
    rig.core().setProductStatus(device, S::DeviceRebooting);
    rig.core().removeProduct("Orven One");
    // The recorder still hears the removal, which shows that the notification was sent after the
    // list had gone.
    EXPECT_TRUE(rig.recorder.waitFor(
        [&] { return rig.recorder.count(Kind::ProductRemoved, "Orven One") == 1; }, 5s));
}

} // namespace
} // namespace zr::portal
