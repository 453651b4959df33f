/*
 * Puts the product list into chosen states with fake devices and a local publish server, and saves
 * PNG pictures of it. A test first sets colours, font and the publish configuration, then makes
 * the list, stops its timer, adds products and processes events until the engine and the rows show
 * the wanted state; only then does it grab the widget. The pictures are compared with nothing: the
 * assertions cover the state before a grab and the success of the save. Font and palette belong to
 * the whole application, so the earlier ones are kept and set again afterwards.
 */
#include "WindowCentral.h"
#include "WindowGroup.h"
#include "WindowMessage.h"
#include "WindowProduct.h"

#include "ListSupport.h"
#include "Theme.h"
#include "UiSupport.h"

#include "core/SyncFixture.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/Watchdog.h"
#include "support/Md5.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using S = zr::portal::Product;
using FakeDevice = fixtures::FakeDevice;

// JSON paths into a fake device's status. The values are set as JSON text, which is why a serial
// carries its own quotes and a flag does not.
constexpr const char* kSerial = "$.identity.serial";
constexpr const char* kCapable = "$._modules[0].state.dante_capable";
constexpr const char* kDante = "$.identity.Dante";

// Where the pictures go: REDAZERA_SCREENSHOTS, or the build tree.
QString screenshotFolder() {
    const QByteArray chosen = qgetenv("REDAZERA_SCREENSHOTS");
    // An unset variable and an empty one both give an empty array, so both lead to the build tree.
    return chosen.isEmpty() ? QStringLiteral(REDAZERA_SCREENSHOT_DIR) : QString::fromUtf8(chosen);
}

QPalette darkPalette() {
    // Starts from the current palette, so the roles not named below keep their colours.
    QPalette palette = QApplication::palette();
    const QColor window(50, 50, 50), base(30, 30, 30), text(223, 223, 223);
    // Each group has its own colours in a QPalette; a group left out would stay light, for example
    // in disabled widgets.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::Base, base);
        palette.setColor(group, QPalette::AlternateBase, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::Button, base);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::Highlight, QColor(42, 130, 218));
    }
    return palette;
}

// Runs shoot in the light and then the dark palette, the whole list in view.
void inBothPalettes(Window::Central& list, const std::function<void(bool dark)>& shoot) {
    // The widget inside the scroll area, not the area itself: its size hint is the height of all
    // rows together, which the resize below needs.
    QWidget* content = list.findChild<QScrollArea*>()->widget();
    for (const bool dark : {false, true}) {
        // Read anew in each pass. The light pass changes nothing, so the dark pass finds the light
        // palette here and can put it back.
        const QPalette previous = QApplication::palette();
        if (dark) {
            QApplication::setPalette(darkPalette());
        }
        // The light pass sets no palette of its own, so the test has to start in a light one. A
        // failure here leaves this helper only; the calling test goes on.
        ASSERT_EQ(isDarkMode(), dark);
        list.resize(640, content->sizeHint().height() + 10);
        // The condition is never true, so events run for the full 300 ms. The new palette and size
        // reach the rows in that time, before the grab.
        fixtures::processEventsUntil([] { return false; }, 300ms);
        shoot(dark);
        QApplication::setPalette(previous);
    }
}

// A KESTAR pair mid-download, a ZR26 updating, an ORVEN with a note about an intermediate
// version, the application and its tools, in the light and the dark palette. Writes the pictures
// for a person to look at.
TEST(Screenshots, ListInLightAndDark) {
    // As the application's start sets them.
    registerWindowColors();
    const QFont previousFont = QApplication::font();
    QApplication::setFont(applicationFont());
    fixtures::ListRig rig;
    fixtures::PublishServer& server = rig.environment.publish;
    FakeDevice kestar, zr26, orven;
    kestar.setStatusValue(kSerial, "\"KS-1001\"");
    kestar.setStatusValue(kCapable, "true");
    kestar.setStatusValue(kDante, "false");
    zr26.setStatusValue(kSerial, "\"ZR-2002\"");
    orven.setStatusValue(kSerial, "\"OR-3003\"");

    const std::string package(512 * 1024, 'k');
    fixtures::PublishServer::Route half;
    half.body = package;
    // 524288 * 3 / 5 is 314572 bytes in whole numbers, just under 60 %. The rest stays back until
    // server.release().
    half.stallAfter = package.size() * 3 / 5;
    server.setRoute("/kestar.update", half);
    // These same bytes are the served body, the source of the MD5 in the publish entry and,
    // further down, the file put in the local package path, so the three agree.
    const std::string firmware(64 * 1024, 'z');
    server.setBody("/zr26.update", firmware);
    // A fragment that starts with a comma, to be spliced in after an entry's other members and
    // before its closing brace.
    const std::string notes = R"(,"RN":"https://notes.redazera.test/n.html")";
    // The last argument lists the intermediate versions. The ORVEN below announces generation 1
    // and its release has generation 3, so the step with generation 2 lies between them and gives
    // the note. The KESTAR announces generation 3 already and needs no step.
    server.setBody(
        "/varaPublishConf.json",
        fixtures::publishConf(
            {
                fixtures::entry("REDAZERA", "2.4.1 b1187", notes),
                fixtures::entry("VAZUZIROVAD", "1.3.0 b402", notes),
                R"({"ID":"KESTAR-FIRMWARE","IV":"4.2.1 b12034","IF":"kestar.update","LK":")" +
                    server.url("/kestar.update") + R"(","GN":3)" + notes + "}",
                R"({"ID":"KESTAR-FIRMWARE-DANTE","IV":"4.2.1 b12034","IF":"kestar.update","LK":")" +
                    server.url("/kestar.update") + R"(","GN":3)" + notes + "}",
                R"({"ID":"ZR26-FIRMWARE","IV":"2.0.0 b300","IF":"zr26.update","MD5":")" +
                    md5Hex(firmware) + R"(","LK":")" + server.url("/zr26.update") + R"(","GN":2)" +
                    notes + "}",
                R"({"ID":"ORVEN-FIRMWARE","IV":"2.2.0 b9","IF":"orven.update","GN":3})",
            },
            R"([{"ID":"ORVEN-FIRMWARE","IV":"2.1.0 b7","GN":2,)"
            R"("IF":"orven-step.update","LK":"http://127.0.0.1:9/"}])"));

    Window::Central& list = rig.makeList();
    // Needs the list, whose timer it stops. From here a tick runs only where a test calls tick(),
    // which this one never does.
    rig.holdTimer();
    Core& core = rig.core();
    // The first application is exactly at its published 2.4.1 b1187, the second at 1.2.0 b380 is
    // behind 1.3.0 b402, so the picture holds a current and an outdated one.
    ASSERT_TRUE(core.addProduct(id::REDAZERA, "REDazera", "", Version(2, 4, 1, 1187)));
    ASSERT_TRUE(core.addProduct(id::VAZUZIROVAD, "VAZuzirovad", "", Version(1, 2, 0, 380)));
    ASSERT_TRUE(core.addProductFromTxt("Stage Left", kestar.address().c_str(),
                                       {"vendor=Velmora Technologies", "product=VELMORA+KESTAR",
                                        "version=4.1.0 b11020", "firmware_generation=3"}));
    ASSERT_TRUE(core.addProductFromTxt(
        "Desk", zr26.address().c_str(),
        {"vendor=Hollweg", "product=ZR 26 Rack", "version=1.9.2 b250", "firmware_generation=2"}));
    ASSERT_TRUE(core.addProductFromTxt("Orven FOH", orven.address().c_str(),
                                       {"vendor=Velmora Technologies", "product=Orven",
                                        "version=2.0.1 b1", "firmware_generation=1"}));
    ProductPtr stage = core.findProduct("Stage Left");
    ProductPtr desk = core.findProduct("Desk");
    // Both links clicked below belong to this state, so neither click may come before it is
    // reached.
    ASSERT_TRUE(fixtures::processEventsUntil(
        [&] { return stage->isStatus(S::ReadyToDownload) && desk->isStatus(S::ReadyToDownload); }));

    // The Stage Left download stops at 60 %; Desk's package is in place and its upload held.
    auto* stageRow = rig.rows(0)[0]->row(0);
    stageRow->slotLinkClicked("Download");
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        // 50 lies below the point where the server stalls, so the wait does not depend on how the
        // last bytes arrive. The value alone would not do, as a hidden bar has one too.
        return stageRow->progressBar()->value() >= 50 && !stageRow->progressBar()->isHidden();
    }));
    fixtures::writeFile(core.localPath(desk, true), firmware);
    // Upload mode and states are set before the click that starts the update. The script ends at
    // 55, so once the bar shows 55 it stays there for the pictures.
    zr26.setUpload(FakeDevice::Upload::Hold);
    zr26.scriptUpdateStates({{1, "Uploading", 30}, {2, "Writing flash", 55}});
    Window::Product* deskRow = rig.rows(1)[0]->row(0);
    deskRow->slotLinkClicked("Update");
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        return desk->isStatus(S::FirmwareUpdating) && deskRow->progressBar()->value() == 55;
    }));
    // The sync itself has succeeded; the signal is sent by hand to get the failure banner into the
    // picture.
    emit list.signalSyncFinished("Failed to contact Velmora Technologies Server", true);

    // Saving a pixmap makes no folders. mkpath also succeeds when the folder is there already.
    ASSERT_TRUE(QDir().mkpath(screenshotFolder()));
    inBothPalettes(list, [&](bool dark) {
        const QString file = screenshotFolder() + (dark ? "/list-dark.png" : "/list-light.png");
        // EXPECT rather than ASSERT, so one failed save does not cost the remaining pictures.
        EXPECT_TRUE(list.grab().save(file)) << file.toStdString();
        // Two paints, so both phases of the warning are seen.
        const QString blink = screenshotFolder() + (dark ? "/desk-dark-" : "/desk-light-");
        for (int phase = 0; phase < 2; ++phase) {
            EXPECT_TRUE(rig.rows(1)[0]->grab().save(blink + QString::number(phase) + ".png"));
        }
    });

    // Lets go of what the test has held: the stalled download first, then the upload. The final
    // state is scripted before the upload is released, so the device has "Done" to report when the
    // update goes on. Waiting for the reboot state lets the update end before the devices and the
    // rig are destroyed.
    server.release();
    zr26.scriptUpdateStates({{4, "Done", 100}});
    zr26.releaseUpload();
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return desk->isStatus(S::DeviceRebooting); }));
    QApplication::setFont(previousFont);
}

// Two Dante-capable devices under the update summary: a KESTAR that runs RAVENNA AES67 and must
// pass through an intermediate firmware (a note and all three links), and a ZR26 that runs an
// up-to-date Dante, which the summary does not count.
TEST(Screenshots, DantePairs) {
    // Repeated in each test, so that a test run alone through a gtest filter gives the same
    // pictures.
    registerWindowColors();
    const QFont previousFont = QApplication::font();
    QApplication::setFont(applicationFont());
    fixtures::ListRig rig;
    FakeDevice kestar, zr26;
    kestar.setStatusValue(kSerial, "\"KS-1004\"");
    kestar.setStatusValue(kCapable, "true");
    kestar.setStatusValue(kDante, "false");
    zr26.setStatusValue(kSerial, "\"ZR-2005\"");
    zr26.setStatusValue(kCapable, "true");
    zr26.setStatusValue(kDante, "true");
    // Carries the generation as well, so all four releases have generation 3. Stage Right
    // announces 1 and has to take the step with 2; Desk announces 3 and has the published 2.0.0
    // b300.
    const std::string notes = R"(,"GN":3,"RN":"https://notes.redazera.test/n.html")";
    rig.environment.publish.setBody(
        "/varaPublishConf.json",
        fixtures::publishConf({fixtures::entry("KESTAR-FIRMWARE", "4.2.1 b12034", notes),
                               fixtures::entry("KESTAR-FIRMWARE-DANTE", "4.2.1 b12034", notes),
                               fixtures::entry("ZR26-FIRMWARE", "2.0.0 b300", notes),
                               fixtures::entry("ZR26-FIRMWARE-DANTE", "2.0.0 b300", notes)},
                              R"([{"ID":"KESTAR-FIRMWARE","IV":"4.1.5 b11800","GN":2,)"
                              R"("IF":"kestar-step.update","LK":"http://127.0.0.1:9/"}])"));

    Window::Central& list = rig.makeList();
    rig.holdTimer();
    Core& core = rig.core();
    ASSERT_TRUE(core.addProductFromTxt("Stage Right", kestar.address().c_str(),
                                       {"vendor=Velmora Technologies", "product=VELMORA+KESTAR",
                                        "version=4.1.0 b11020", "firmware_generation=1"}));
    ASSERT_TRUE(core.addProductFromTxt(
        "Desk", zr26.address().c_str(),
        {"vendor=Hollweg", "product=ZR 26 Rack", "version=2.0.0 b300", "firmware_generation=3"}));
    ProductPtr stage = core.findProduct("Stage Right");
    ProductPtr desk = core.findProduct("Desk");
    // Desk runs Dante, so its companion product is the one to be up to date. For Stage Right the
    // note is awaited too, since the picture is meant to show it.
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        return stage->isStatus(S::ReadyToDownload) && !stage->note().empty() &&
               desk->dante()->isStatus(S::UpToDate);
    }));
    // The banner goes on the second tick after the fetch has ended.
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        // The timer is stopped, so the condition itself advances the list by one tick each time it
        // is evaluated.
        rig.tick();
        return list.message()->isHidden();
    }));

    // A device with both network modes has a Tabs widget as its row; the cast gives null for a
    // plain row.
    auto* stagePair = dynamic_cast<Window::Tabs*>(rig.rows(0)[0]);
    auto* deskPair = dynamic_cast<Window::Tabs*>(rig.rows(1)[0]);
    ASSERT_TRUE(stagePair && deskPair);
    EXPECT_EQ(deskPair->current(), 1) << "Dante runs";
    const Window::Product* noted = stagePair->currentRow();
    for (const QLabel* link :
         {noted->releaseNotesLink(), noted->downloadOnlyLink(), noted->actionLink()}) {
        EXPECT_FALSE(link->isHidden());
    }
    ASSERT_FALSE(list.all()->isHidden());
    // Stage Right counts once, although newer releases are published for both of its modes.
    // Software is 0 because no application was added.
    EXPECT_EQ(list.all()->label()->text(),
              "Firmware(1) / Software(0): Total 1 products require update");

    ASSERT_TRUE(QDir().mkpath(screenshotFolder()));
    inBothPalettes(list, [&](bool dark) {
        const QString file = screenshotFolder() + (dark ? "/dante-dark.png" : "/dante-light.png");
        EXPECT_TRUE(list.grab().save(file)) << file.toStdString();
    });
    QApplication::setFont(previousFont);
}

// A device that runs either network mode, rebooting after its RAVENNA AES67 firmware was
// uploaded: both tabs show the reboot, and neither offers an update until the device is back.
TEST(Screenshots, ARebootingPair) {
    registerWindowColors();
    const QFont previousFont = QApplication::font();
    QApplication::setFont(applicationFont());
    fixtures::ListRig rig;
    FakeDevice kestar;
    kestar.setStatusValue(kSerial, "\"KS-1004\"");
    kestar.setStatusValue(kCapable, "true");
    kestar.setStatusValue(kDante, "false");
    // With the Flash upload mode the device goes through these states once it has the package, so
    // the update runs on to the reboot without the test stepping in.
    kestar.keepStateUntilUpload({}, {{{1, "Uploading", 40}, {4, "Done", 100}}});
    kestar.setUpload(FakeDevice::Upload::Flash);
    rig.environment.publish.setBody(
        "/varaPublishConf.json",
        fixtures::publishConf({fixtures::entry("KESTAR-FIRMWARE", "4.2.1 b12034"),
                               fixtures::entry("KESTAR-FIRMWARE-DANTE", "4.2.1 b12034")}));
    Window::Central& list = rig.makeList();
    rig.holdTimer();
    Core& core = rig.core();
    ASSERT_TRUE(core.addProductFromTxt(
        "Stage Right", kestar.address().c_str(),
        {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=4.1.0 b11020"}));
    ProductPtr stage = core.findProduct("Stage Right");
    // The engine can know the state before the list has made the row, so the row is awaited as
    // well; it is indexed below.
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        rig.tick();
        return stage->isStatus(S::ReadyToDownload) && list.message()->isHidden() &&
               !rig.rows(0).empty();
    }));
    // With a package already in its local path the update needs no download. Filler bytes are
    // enough for the fake device.
    fixtures::writeFile(core.localPath(stage, true), std::string(4096, 'k'));
    core.requestUpdate(stage);
    // Waits for both products of the pair and for an empty update queue, so no pending step
    // changes the rows between the two pictures.
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        return stage->isStatus(S::DeviceRebooting) &&
               stage->dante()->isStatus(S::DeviceRebooting) && !core.hasPendingUpdates();
    }));
    auto* pair = dynamic_cast<Window::Tabs*>(rig.rows(0)[0]);
    ASSERT_TRUE(pair);
    ASSERT_TRUE(QDir().mkpath(screenshotFolder()));
    for (int tab : {0, 1}) {
        SCOPED_TRACE(tab == 0 ? "RAVENNA AES67" : "Dante");
        pair->setCurrent(tab);
        // The row is fetched again in each evaluation, because currentRow() follows the tab just
        // selected and its labels may change only as events are processed.
        ASSERT_TRUE(fixtures::processEventsUntil([&] {
            const Window::Product* row = pair->currentRow();
            return row->statusText() == "Rebooting device..." && row->actionLink()->isHidden() &&
                   row->progressBar()->isHidden();
        }));
        EXPECT_TRUE(pair->currentRow()->downloadOnlyLink()->isHidden());
        const QString file =
            screenshotFolder() + (tab == 0 ? "/rebooting-ravenna.png" : "/rebooting-dante.png");
        EXPECT_TRUE(list.grab().save(file)) << file.toStdString();
    }
    QApplication::setFont(previousFont);
}

// Twelve ORVEN devices announced at once and evaluated before the list has made their rows, as at
// a start among many devices; their publish entry has no MD5, and each row shows its "Download"
// link. Then a KESTAR pair with a long name beside its logo, which turns into a plain row once the
// device has lost its Dante capability, and back into a pair.
TEST(Screenshots, ManyDevicesAndAChangingPair) {
    registerWindowColors();
    const QFont previousFont = QApplication::font();
    QApplication::setFont(applicationFont());
    fixtures::ListRig rig;
    const std::string notes = R"(,"GN":1,"RN":"https://notes.redazera.test/n.html")";
    rig.environment.publish.setBody(
        "/varaPublishConf.json",
        fixtures::publishConf({fixtures::entry("ORVEN-FIRMWARE", "2.2.0 b9"),
                               fixtures::entry("KESTAR-FIRMWARE", "4.2.1 b12034", notes),
                               fixtures::entry("KESTAR-FIRMWARE-DANTE", "4.2.1 b12034", notes)}));
    Window::Central& list = rig.makeList();
    rig.holdTimer();
    Core& core = rig.core();
    // Held by pointer, so a growing vector never moves a running device.
    std::vector<std::unique_ptr<FakeDevice>> orvens;
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        orvens.push_back(std::make_unique<FakeDevice>());
        names.push_back("Orven " + std::to_string(i));
    }
    // Adds the products from a thread other than the one that owns the widgets. Both vectors are
    // complete before it starts and are only read until the join, so they need no lock.
    std::thread discovery([&] {
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_TRUE(core.addProductFromTxt(names[i].c_str(), orvens[i]->address().c_str(),
                                               fixtures::orvenTxt()));
        }
    });
    discovery.join();
    core.sync();
    // waitUntil rather than processEventsUntil: running events here would let the list make its
    // rows, and the case of states decided before the rows exist would be lost. The next assertion
    // checks that this held.
    ASSERT_TRUE(fixtures::waitUntil([&] {
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return core.findProduct(name.c_str())->isStatus(S::ReadyToDownload);
        });
    }));
    ASSERT_TRUE(rig.rows(3).empty()) << "the rows are still to be made";
    ASSERT_TRUE(fixtures::processEventsUntil([&] {
        rig.tick();
        return rig.rows(3).size() == 12 && list.message()->isHidden();
    }));
    // These states were decided before the rows existed, so a row that relied on later changes
    // alone would show no link.
    for (Window::ProductBase* row : rig.rows(3)) {
        EXPECT_FALSE(row->currentRow()->actionLink()->isHidden()) << row->product(0)->name();
    }
    ASSERT_TRUE(QDir().mkpath(screenshotFolder()));
    inBothPalettes(list, [&](bool dark) {
        EXPECT_TRUE(
            list.grab().save(screenshotFolder() + (dark ? "/many-dark.png" : "/many-light.png")));
    });

    const std::string longName = "Main Auditorium Stage Left Rack Unit Number Seventeen Backup";
    FakeDevice kestar;
    kestar.setStatusValue(kSerial, "\"KS-1017\"");
    kestar.setStatusValue(kDante, "false");
    // Sets the capability before the announcement, since the device is asked for it while it is
    // being added. The cast is compared with capable so that a row of the other kind, left from
    // the round before, does not end the wait. An ASSERT in here leaves the lambda only.
    auto announce = [&](bool capable) {
        kestar.setStatusValue(kCapable, capable ? "true" : "false");
        ASSERT_TRUE(core.addProductFromTxt(
            longName.c_str(), kestar.address().c_str(),
            {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=4.1.0 b11020"}));
        ASSERT_TRUE(fixtures::processEventsUntil([&] {
            return core.findProduct(longName.c_str())->isStatus(S::ReadyToDownload) &&
                   !rig.rows(0).empty() &&
                   (dynamic_cast<Window::Tabs*>(rig.rows(0)[0]) != nullptr) == capable &&
                   !rig.rows(0)[0]->currentRow()->actionLink()->isHidden();
        }));
    };
    // Pair, plain row, pair again: both directions of the change. From the second round on the
    // product is removed first, so the announcement makes a new one with the new capability.
    for (const bool capable : {true, false, true}) {
        SCOPED_TRACE(capable ? "a pair" : "a plain row");
        if (core.findProduct(longName.c_str())) {
            core.removeProduct(longName.c_str());
        }
        announce(capable);
        const Window::Product* row = rig.rows(0)[0]->currentRow();
        // The name has 60 characters, too many for the row, so the shown one ends in the single
        // ellipsis character U+2026.
        EXPECT_TRUE(row->shownName().endsWith(QChar(0x2026)));
        EXPECT_FALSE(row->actionLink()->isHidden());
        inBothPalettes(list, [&](bool dark) {
            // The third round has the same file names as the first and replaces its pictures, so
            // the pair that remains on disk is the one after the change back.
            const QString file = screenshotFolder() + "/long-" + (capable ? "pair" : "plain") +
                                 (dark ? "-dark.png" : "-light.png");
            EXPECT_TRUE(list.grab().save(file)) << file.toStdString();
        });
    }
    QApplication::setFont(previousFont);
}

} // namespace
} // namespace zr::portal
