/*
 * Drives the grouped device list from the engine side and checks what the list then shows.
 * Products go into the core, directly or from a TXT record answered by a fake device; the list
 * picks a group for each by its type identifier, and the group makes, reuses or replaces a row.
 * Changes made on the GUI thread reach the rows during the call, while those from other threads
 * wait until events are processed. Removal only marks and hides a row, so row pointers stay usable
 * after it, whereas a replaced row is deleted later by Qt, which is why tests hold such rows in
 * QPointer.
 */
#include "WindowGroup.h"
#include "WindowCentral.h"
#include "WindowMessage.h"
#include "WindowProduct.h"

#include "ListSupport.h"
#include "UiSupport.h"

#include "fixtures/FakeDevice.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Kind = fixtures::EngineRecorder::Kind;

// Paths passed to the fake device's setStatusValue. The values given with them are raw JSON text,
// so a string carries its own quotes ("\"SN-40\"") while a boolean is plain true or false.
constexpr const char* kSerial = "$.identity.serial";
constexpr const char* kCapable = "$._modules[0].state.dante_capable";
constexpr const char* kDante = "$.identity.Dante";

// Takes product(0) of each row, so a Dante pair counts as one entry under its first name: "Stage"
// appears, "dante_Stage" does not.
std::vector<std::string> namesOf(const std::vector<Window::ProductBase*>& rows) {
    std::vector<std::string> names;
    for (Window::ProductBase* row : rows) {
        names.emplace_back(row->product(0)->name());
    }
    return names;
}

// groupFor does two things at once: it finds the group and makes it visible. The order of the
// checks below depends on that.
TEST(Groups, IdentifiersByAddress) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    const struct {
        const char* type;
        int group; // -1: none
        const char* title;
    } cases[] = {
        {id::KESTAR_FIRMWARE, 0, "VELMORA+KESTAR"},
        {id::KESTAR_FIRMWARE_DANTE, 0, "VELMORA+KESTAR"},
        {id::KESTAR_REMOTE_CONTROLLER, 0, "VELMORA+KESTAR"},
        {id::ZR26_FIRMWARE, 1, "ZR26"},
        {id::ZR26_FIRMWARE_DANTE, 1, "ZR26"},
        {id::ZR26_TOOLKIT_CONTROLLER, 1, "ZR26"},
        {id::VANTO_FIRMWARE, 2, "VELMORA+VANTO"},
        {id::RUVADODUV_FIRMWARE, 2, "VELMORA+VANTO"},
        {id::RUVADODUV_FIRMWARE_DANTE, 2, "VELMORA+VANTO"},
        {id::VANTO_III_FIRMWARE, 2, "VELMORA+VANTO"},
        {id::VANTO_III_FIRMWARE_DANTE, 2, "VELMORA+VANTO"},
        {id::ORVEN_FIRMWARE, 3, "VELMORA+ORVEN"},
        {id::VAZUZIROVAD, 4, "VELMORA NETWORKING TOOLS"},
        {id::TRAVIK, 4, "VELMORA NETWORKING TOOLS"},
        {id::REDAZERA, -1, nullptr},
        {id::VELMORA_AUDIO_DEVICE, -1, nullptr},
    };
    // The same text at another address is another identifier.
    static const char copied[] = "ORVEN-FIRMWARE";
    // Proves that the text is equal, so the null result on the next line can only come from the
    // differing address.
    ASSERT_STREQ(copied, id::ORVEN_FIRMWARE);
    EXPECT_EQ(list.groupFor(copied), nullptr);
    // Has to run before the lookups below, because a successful groupFor call shows its group and
    // would spoil the check for hidden ones.
    for (int index = 0; index < Window::Group::kCount; ++index) {
        ASSERT_TRUE(rig.group(index));
        EXPECT_TRUE(rig.group(index)->isHidden()) << "made hidden, shown when asked for";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Window::Group* group = list.groupFor(c.type);
        if (c.group < 0) {
            EXPECT_EQ(group, nullptr);
            continue;
        }
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group, rig.group(c.group));
        EXPECT_EQ(group->index(), c.group);
        EXPECT_EQ(group->title()->text(), c.title);
        EXPECT_FALSE(group->isHidden());
    }
    // Banner, summary, then the five groups, made once.
    EXPECT_EQ(list.listLayout()->count(), 7);
}

// The application's own product is added before the list exists and the others after it, so both
// ways into the list are covered: picking up known products and reacting to new ones.
TEST(Groups, ProductsLandInTheirFamilies) {
    fixtures::ListRig rig;
    rig.add(id::REDAZERA, "REDazera");
    Window::Central& list = rig.makeList();
    rig.add(id::VAZUZIROVAD, "VAZuzirovad");
    rig.add(id::KESTAR_FIRMWARE, "Kestar One", Version(1, 0, 0, 0));
    rig.add(id::ORVEN_FIRMWARE, "Orven One", Version(1, 0, 0, 0));
    rig.add(id::TRAVIK, "Travik");

    // Layout positions here are 0 banner, 1 summary, 2 the application's row, 3 the first group.
    // The own row is inserted ahead of the groups, which moves each of them down by one.
    auto* own = dynamic_cast<Window::Product*>(list.listLayout()->itemAt(2)->widget());
    ASSERT_TRUE(own) << "the application's row follows the banner and the summary";
    EXPECT_EQ(own->currentProduct()->name(), std::string("REDazera"));
    EXPECT_EQ(dynamic_cast<Window::Group*>(list.listLayout()->itemAt(3)->widget()), rig.group(0));

    // One Kestar device gives two rows: its own and a "Kestar Remote Controllers" row that the
    // test never adds. Other tests on group 0 have to allow for this extra row.
    EXPECT_EQ(namesOf(rig.rows(0)),
              (std::vector<std::string>{"Kestar One", "Kestar Remote Controllers"}));
    EXPECT_TRUE(rig.rows(1).empty());
    EXPECT_TRUE(rig.group(1)->isHidden());
    EXPECT_TRUE(rig.group(2)->isHidden());
    EXPECT_EQ(namesOf(rig.rows(3)), (std::vector<std::string>{"Orven One"}));
    EXPECT_EQ(namesOf(rig.rows(4)), (std::vector<std::string>{"VAZuzirovad", "Travik"}));
    // These are the groups that received a product above; groups 1 and 2 got none and stay hidden.
    for (int index : {0, 3, 4}) {
        EXPECT_FALSE(rig.group(index)->isHidden());
    }
}

// No row, but the engine is still asked to sync.
TEST(Groups, ProductWithoutAFamilyStillSyncs) {
    fixtures::ListRig rig;
    rig.makeList();
    rig.add(id::VELMORA_AUDIO_DEVICE, "Generic");
    for (int index = 0; index < Window::Group::kCount; ++index) {
        EXPECT_TRUE(rig.rows(index).empty());
        EXPECT_TRUE(rig.group(index)->isHidden());
    }
    // The sync runs in the background, so the test waits for its end, up to 20 seconds. Reading
    // the hit count below any earlier could see 0 simply because the request had not been made
    // yet.
    EXPECT_TRUE(
        rig.recorder.waitFor([&] { return rig.recorder.count(Kind::SyncFinished) >= 1; }, 20s));
    EXPECT_EQ(rig.environment.publish.hits("/varaPublishConf.json"), 1u);
}

// Discovery adds and removes devices on its own threads: rows follow once the GUI thread runs.
TEST(Groups, ProductsFromOtherThreadsArriveQueued) {
    fixtures::ListRig rig;
    fixtures::FakeDevice device;
    rig.makeList();
    // The thread is joined before anything is checked, so the engine has certainly finished adding
    // the product. The empty group afterwards is therefore no matter of timing: the row waits for
    // this thread to process events.
    std::thread discovery([&] {
        EXPECT_TRUE(rig.core().addProductFromTxt("Orven A", device.address().c_str(),
                                                 fixtures::orvenTxt()));
    });
    discovery.join();
    EXPECT_TRUE(rig.rows(3).empty()) << "nothing happens on the notifying thread";
    ASSERT_TRUE(fixtures::processEventsUntil([&] { return rig.rows(3).size() == 1; }));
    Window::ProductBase* row = rig.rows(3)[0];
    EXPECT_EQ(row->product(0), rig.core().findProduct("Orven A"));

    // The row pointer taken above is still valid after the removal, since the group keeps the row
    // and only marks it removed.
    std::thread removal([&] { rig.core().removeProduct("Orven A"); });
    removal.join();
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return row->isRemoved(); }));
}

// Follows one row through removal and return. A returning device gets its old row when the name
// matches, or failing that when a non-empty serial matches; the row then points at the new product
// object.
TEST(Groups, RowsReusedByNameOrSerial) {
    fixtures::ListRig rig;
    fixtures::FakeDevice withSerial;
    withSerial.setStatusValue(kSerial, "\"SN-40\"");
    fixtures::FakeDevice noSerial;
    rig.makeList();
    Core& core = rig.core();
    // A failed ASSERT in this lambda leaves only the lambda, not the test, so the row counts after
    // each call matter as a second check.
    auto addFrom = [&](const char* name, const fixtures::FakeDevice& device) {
        ASSERT_TRUE(core.addProductFromTxt(name, device.address().c_str(), fixtures::orvenTxt()));
    };

    addFrom("Orven A", withSerial);
    ASSERT_EQ(rig.rows(3).size(), 1u);
    Window::ProductBase* row = rig.rows(3)[0];
    // Holding the old object keeps it alive, so the new product cannot be allocated at the same
    // address and the inequality check below means what it says.
    ProductPtr firstObject = row->product(0);

    // Called on the GUI thread, so the row has changed by the time the call returns and no events
    // need processing, unlike with a removal from another thread.
    core.removeProduct("Orven A");
    EXPECT_TRUE(row->isRemoved());
    EXPECT_TRUE(row->isHidden());
    EXPECT_FALSE(rig.group(3)->isHidden()) << "the group stays with no row left";
    EXPECT_FALSE(rig.group(3)->title()->isHidden());

    addFrom("Orven A", withSerial);
    ASSERT_EQ(rig.rows(3).size(), 1u) << "same name: same row";
    EXPECT_FALSE(row->isRemoved());
    EXPECT_FALSE(row->isHidden());
    EXPECT_NE(row->product(0), firstObject);
    EXPECT_EQ(row->product(0), core.findProduct("Orven A"));

    core.removeProduct("Orven A");
    // "Orven A (2)" matches no listed name, so only the serial SN-40 can lead back to the row.
    addFrom("Orven A (2)", withSerial);
    ASSERT_EQ(rig.rows(3).size(), 1u) << "another name, the same serial: same row";
    EXPECT_EQ(row->product(0)->name(), std::string("Orven A (2)"));
    EXPECT_FALSE(row->isRemoved());

    // Both devices are without a serial. If two empty serials counted as equal, "Orven C" could
    // take over the row of "Orven B" and the list would hold two names instead of three.
    addFrom("Orven B", noSerial);
    addFrom("Orven C", noSerial);
    EXPECT_EQ(namesOf(rig.rows(3)), (std::vector<std::string>{"Orven A (2)", "Orven B", "Orven C"}))
        << "empty serials never match";

    // A removal of another object with a listed name leaves the row alone.
    auto stranger =
        std::make_shared<zr::portal::Product>(id::ORVEN_FIRMWARE, "Orven B", "", Version());
    // Calls the group directly, because the core does not know this object. It shares name and
    // type with the listed "Orven B", so the row survives only if the group compares objects and
    // not names.
    rig.group(3)->removeProduct(stranger);
    EXPECT_FALSE(rig.rows(3)[1]->isRemoved());
}

// A Dante-capable device registers as two products, "Stage" and "dante_Stage", shown in one
// widget: tab 0 is the RAVENNA AES67 mode and tab 1 the Dante mode. The tab to show follows the
// mode the device reports as running.
TEST(Groups, DantePairWithTheRunningModeCurrent) {
    for (const bool danteRuns : {false, true}) {
        SCOPED_TRACE(danteRuns ? "Dante runs" : "RAVENNA AES67 runs");
        fixtures::ListRig rig;
        fixtures::FakeDevice device;
        device.setStatusValue(kSerial, "\"SN-9\"");
        device.setStatusValue(kCapable, "true");
        device.setStatusValue(kDante, danteRuns ? "true" : "false");
        rig.makeList();
        ASSERT_TRUE(rig.core().addProductFromTxt(
            "Stage", device.address().c_str(),
            {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=3.1.0"}));
        // Guards the index below. The pair is expected first, ahead of the remote controllers row
        // that comes with a Kestar device.
        ASSERT_FALSE(rig.rows(0).empty());
        auto* tabs = dynamic_cast<Window::Tabs*>(rig.rows(0)[0]);
        ASSERT_TRUE(tabs);
        EXPECT_EQ(tabs->count(), 2);
        EXPECT_EQ(tabs->current(), danteRuns ? 1 : 0);
        EXPECT_EQ(tabs->product(0)->name(), std::string("Stage"));
        EXPECT_EQ(tabs->product(1)->name(), std::string("dante_Stage"));
        EXPECT_EQ(tabs->currentProduct()->isActive(), true);

        // Gone and back: both rows get the new objects.
        rig.core().removeProduct("Stage");
        // Removing the device by its main name is enough to mark the whole pair removed;
        // "dante_Stage" is not removed separately.
        EXPECT_TRUE(tabs->isRemoved());
        ASSERT_TRUE(rig.core().addProductFromTxt(
            "Stage", device.address().c_str(),
            {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=3.1.0"}));
        EXPECT_FALSE(tabs->isRemoved());
        EXPECT_EQ(tabs->product(0), rig.core().findProduct("Stage"));
        EXPECT_EQ(tabs->product(1), rig.core().findProduct("dante_Stage"));
    }
}

// A device registered again after its Dante capability or its running mode changed: the group
// swaps a plain row for a pair (or back) in the same place, and a pair shows the running mode.
TEST(Groups, RowKindAndTabFollowTheDevice) {
    // Each mode stands for two status values, capable and running Dante: Plain is false and false,
    // Ravenna true and false, Dante true and true.
    enum Mode { Plain, Ravenna, Dante };
    const struct {
        const char* what;
        Mode before;
        Mode after;
    } cases[] = {
        {"gains Dante, runs RAVENNA AES67", Plain, Ravenna},
        {"gains Dante, runs it", Plain, Dante},
        {"loses Dante", Dante, Plain},
        {"switched to Dante", Ravenna, Dante},
        {"switched back", Dante, Ravenna},
    };
    const std::vector<std::string> txt{"vendor=Velmora Technologies", "product=VELMORA+KESTAR",
                                       "version=3.1.0"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        fixtures::FakeDevice device;
        device.setStatusValue(kSerial, "\"SN-12\"");
        // The status values are set before the registration because the kind of row is settled
        // during that call; changing them afterwards would leave the row of the earlier mode.
        auto announce = [&](Mode mode) {
            device.setStatusValue(kCapable, mode == Plain ? "false" : "true");
            device.setStatusValue(kDante, mode == Dante ? "true" : "false");
            return rig.core().addProductFromTxt("Stage", device.address().c_str(), txt);
        };
        rig.makeList();
        ASSERT_TRUE(announce(c.before));
        ASSERT_EQ(namesOf(rig.rows(0)),
                  (std::vector<std::string>{"Stage", "Kestar Remote Controllers"}));
        // The pointer becomes null when the widget is destroyed, which lets the end of the test
        // tell a kept widget from a deleted one without touching freed memory.
        QPointer<Window::ProductBase> before = rig.rows(0)[0];
        ASSERT_EQ(dynamic_cast<Window::Tabs*>(before.data()) != nullptr, c.before != Plain);

        rig.core().removeProduct("Stage");
        ASSERT_TRUE(before->isRemoved());
        ASSERT_TRUE(announce(c.after));
        // The controllers row must still be second. A replacement appended at the end of the group
        // would give the two names in the opposite order.
        ASSERT_EQ(namesOf(rig.rows(0)),
                  (std::vector<std::string>{"Stage", "Kestar Remote Controllers"}))
            << "one widget for the device, where it was";
        Window::ProductBase* after = rig.rows(0)[0];
        EXPECT_FALSE(after->isRemoved());
        EXPECT_TRUE(fixtures::processEventsUntil([&] { return after->isVisible(); }));
        EXPECT_EQ(after->product(0), rig.core().findProduct("Stage"));
        EXPECT_EQ(after->currentProduct()->isActive(), true) << "the running mode is shown";
        auto* tabs = dynamic_cast<Window::Tabs*>(after);
        if (c.after == Plain) {
            EXPECT_FALSE(tabs) << "no Dante tab whose links do nothing";
        } else {
            ASSERT_TRUE(tabs);
            EXPECT_EQ(tabs->current(), c.after == Dante ? 1 : 0);
            EXPECT_EQ(tabs->product(1), rig.core().findProduct("Stage")->dante());
        }
        // True when both modes need the same kind of widget. Ravenna to Dante compares false with
        // false, so the pair is reused; Plain to Dante compares true with false, so the row is
        // replaced.
        if ((c.before == Plain) == (c.after == Plain)) {
            EXPECT_EQ(after, before.data()) << "the same kind of widget is reused";
        } else {
            // The old widget has already left the group's rows but is only scheduled for deletion,
            // so it has outlived the event processing above.
            EXPECT_FALSE(before.isNull()) << "not while the engine may still notify it";
            // What the event loop does once control is back in it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(before.isNull()) << "the replaced widget goes";
        }
    }
}

// Runs `during` inside the nested loop of the first modal window that comes up, lets that loop
// spin a while (where Qt carries out deferred deletes), then presses the window's button `press`.
class InsideNestedLoop {
public:
    // The timer starts here but fires only while an event loop runs. The object must therefore
    // exist before the call that opens the modal window, since that call does not return until the
    // window closes.
    InsideNestedLoop(std::function<void()> during, QString press)
        : during_(std::move(during)), press_(std::move(press)) {
        // The connection has no context object; it ends together with poll_, which is a member, so
        // the captured this does not outlive the object.
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
        poll_.start(5);
    }

    // Tells the caller that a modal window really came up and had the wanted button. Without
    // checking it, a test could pass although no question was asked.
    bool pressed = false;

private:
    // Counts only ticks during which a modal window is open. The first runs during_, the next 18
    // just let the loop spin, and the 20th presses the button, roughly 95 ms later at 5 ms a tick.
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || pressed) {
            return;
        }
        // The counter goes up before during_ runs, so a tick arriving while during_ itself
        // processes events cannot start it a second time.
        if (ticks_++ == 0) {
            during_();
            return;
        }
        if (ticks_ < 20) {
            return;
        }
        // Qt marks a button's shortcut letter with '&', so "&Yes" has to be compared as "Yes". If
        // no button matches, pressed stays false and the next tick tries again.
        for (QPushButton* button : modal->findChildren<QPushButton*>()) {
            if (button->text().remove('&') == press_) {
                // Set before the click, because the click can close the window and run further
                // code. Later ticks then return early and leave any following window alone.
                pressed = true;
                button->click();
                return;
            }
        }
    }

    std::function<void()> during_;
    QString press_;
    QTimer poll_;
    int ticks_ = 0;
};

// Registers "Stage" from device, with or without the Dante capability and running RAVENNA AES67,
// and publishes an update for each of its modes.
void announceStage(Core& core, fixtures::FakeDevice& device, bool capable) {
    // The status values come first because the registration below decides from them whether a
    // "dante_Stage" product exists as well.
    device.setStatusValue(kSerial, "\"SN-12\"");
    device.setStatusValue(kCapable, capable ? "true" : "false");
    device.setStatusValue(kDante, "false");
    ASSERT_TRUE(core.addProductFromTxt(
        "Stage", device.address().c_str(),
        {"vendor=Velmora Technologies", "product=VELMORA+KESTAR", "version=3.1.0"}));
    // Without the capability the second lookup gives null and is skipped.
    for (ProductPtr mode : {core.findProduct("Stage"), core.findProduct("dante_Stage")}) {
        if (mode) {
            mode->setCloud(fixtures::publishRecord(Version(9, 0, 0, 0)));
            core.setProductStatus(mode, zr::portal::Product::Evaluate);
        }
    }
}

// The device comes back with its Dante capability changed while a nested loop of a link handler
// runs (the mode-switch question of the pair's own row, or the terms of another row that the
// summary's update of everything shows). The replaced pair goes only once the handler has
// returned, and a handler whose row went meanwhile requests nothing.
TEST(Groups, AWidgetReplacedDuringANestedLoopGoesOnceTheHandlerReturns) {
    const struct {
        const char* what;
        bool fromSummary;
        const char* press;
    } cases[] = {
        {"the pair's question, Yes", false, "Yes"},
        {"the pair's question, No", false, "No"},
        // Declined: an acceptance would last as long as the process.
        {"another row's terms, from the summary", true, "I do not Agree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        rig.holdSyncPasses();
        Core& core = rig.core();
        fixtures::FakeDevice device;
        auto announce = [&](bool capable) { announceStage(core, device, capable); };
        rig.makeList();
        // "Booth" is added before "Stage" so that its row comes first and the summary's update
        // reaches its terms while the pair is still waiting. Its record is the one that carries a
        // terms address, so the modal window belongs to it.
        if (c.fromSummary) {
            rig.environment.publish.setBody("/terms.txt", "Terms");
            ProductPtr other = rig.add(id::KESTAR_FIRMWARE, "Booth", Version(1, 0, 0, 0));
            other->setCloud(fixtures::publishRecord(Version(9, 0, 0, 0), "booth.bin",
                                                    "http://127.0.0.1:9/booth.bin", {},
                                                    rig.environment.publish.url("/terms.txt")));
            core.setProductStatus(other, zr::portal::Product::Evaluate);
        }
        announce(true);
        Window::ProductBase* first = nullptr;
        QPointer<Window::Tabs> pair;
        // Notes the first row of the group and the Dante pair. They are the same widget unless
        // "Booth" was added ahead of it.
        for (Window::ProductBase* widget : rig.rows(0)) {
            first = first ? first : widget;
            if (auto* tabs = dynamic_cast<Window::Tabs*>(widget)) {
                pair = tabs;
            }
        }
        ASSERT_TRUE(pair);
        ASSERT_EQ(first != pair.data(), c.fromSummary) << "the row with terms comes first";

        // Runs while the link handler is still on the call stack. The device returns without
        // Dante, so the group must swap the pair for a plain row underneath that handler.
        InsideNestedLoop script(
            [&] {
                core.removeProduct("Stage");
                announce(false);
            },
            c.press);
        // Both calls block until the modal window is closed, so the checks after them see the
        // state once the handler has returned.
        if (c.fromSummary) {
            rig.list().all()->slotLinkClicked("Update");
        } else {
            pair->row(1)->slotLinkClicked("Update"); // the Dante mode, which does not run
        }
        ASSERT_TRUE(script.pressed);
        EXPECT_TRUE(pair) << "not while a handler that may use it has not returned";
        EXPECT_TRUE(pair->isHidden());
        // This is the new plain product, which the announcement inside the nested loop evaluated
        // to ReadyToDownload. A request made after the answer would have moved it on from there.
        EXPECT_EQ(core.findProduct("Stage")->status(), zr::portal::Product::ReadyToDownload)
            << "nothing requested for the replaced pair";
        // The test does not return to an event loop here, so the pending deletion is carried out
        // by hand. It has to come after the checks that the pair still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(pair) << "gone once its handler has returned";
        std::vector<Window::ProductBase*> rows = rig.rows(0);
        // name() gives a C string, so the text is compared and not the pointer. The search is
        // needed because the group also holds other rows, such as "Booth" in the summary case.
        auto found = std::find_if(rows.begin(), rows.end(), [](Window::ProductBase* widget) {
            return std::strcmp(widget->product(0)->name(), "Stage") == 0;
        });
        ASSERT_NE(found, rows.end());
        Window::ProductBase* fresh = *found;
        EXPECT_FALSE(dynamic_cast<Window::Tabs*>(fresh));
        EXPECT_EQ(fresh->product(0), core.findProduct("Stage"));
        EXPECT_FALSE(fresh->currentRow()->actionLink()->isHidden()) << "the new row shows links";
    }
}

// The device leaves while the pair's mode-switch question is open, and may come back as the same
// kind of device: the pair stays and points at the new product objects. The answer was about the
// product object the engine has let go of, so Yes requests nothing, for that object or the new.
TEST(Groups, AnAnswerAboutADeviceThatLeftMeanwhileRequestsNothing) {
    const struct {
        const char* what;
        bool downloaded; // the package is there, so Yes would ask for the update at once
        bool comesBack;
    } cases[] = {
        {"left, package to download", false, false},
        {"left, package there", true, false},
        {"came back, package to download", false, true},
        {"came back, package there", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        rig.holdSyncPasses();
        Core& core = rig.core();
        fixtures::FakeDevice device;
        auto announce = [&] { announceStage(core, device, true); };
        rig.makeList();
        announce();
        // Kept for the whole case so that the object can still be examined after the core has
        // dropped it.
        const ProductPtr asked = core.findProduct("dante_Stage");
        // With the package file at its local path, a second evaluation moves the product from
        // ReadyToDownload to ReadyToUpdate. The file must be written first, since the evaluation
        // looks for it.
        if (c.downloaded) {
            fixtures::writeFile(core.localPath(asked, true), "package");
            core.setProductStatus(asked, zr::portal::Product::Evaluate);
        }
        const int stateBefore = asked->status();
        ASSERT_EQ(stateBefore, c.downloaded ? zr::portal::Product::ReadyToUpdate
                                            : zr::portal::Product::ReadyToDownload);
        ASSERT_TRUE(fixtures::processEventsUntil([&] { return !rig.rows(0).empty(); }));
        QPointer<Window::Tabs> pair = dynamic_cast<Window::Tabs*>(rig.rows(0).front());
        ASSERT_TRUE(pair);

        InsideNestedLoop script(
            [&] {
                // The device comes back with the same capability as before, so the group keeps the
                // pair and only exchanges its product objects, all while the question is still
                // open.
                core.removeProduct("Stage");
                if (c.comesBack) {
                    announce();
                }
            },
            "Yes");
        pair->row(1)->slotLinkClicked("Update"); // the Dante mode, which does not run
        ASSERT_TRUE(script.pressed);
        ASSERT_TRUE(pair);
        EXPECT_FALSE(pair->isRetired()) << "the same kind of device: the pair is kept";
        // A request could show as the automatic update flag, a changed status or a queue entry, so
        // each is checked. The queues are searched by name, which covers the old object and a new
        // one alike.
        EXPECT_FALSE(asked->autoUpdate());
        EXPECT_EQ(asked->status(), stateBefore) << "asked for the device that left";
        EXPECT_FALSE(core.updateQueue().find("dante_Stage"));
        EXPECT_FALSE(core.downloadQueue().find("dante_Stage"));
        if (c.comesBack) {
            const ProductPtr now = core.findProduct("dante_Stage");
            ASSERT_TRUE(now);
            ASSERT_NE(now, asked);
            EXPECT_EQ(pair->row(1)->currentProduct(), now);
            EXPECT_FALSE(now->autoUpdate());
            // The new object was evaluated on its return. Where the package was written earlier it
            // is still on disk, so the result is ReadyToUpdate again, and ReadyToDownload
            // otherwise.
            EXPECT_EQ(now->status(), stateBefore) << "asked for the device as it came back";
        }
    }
}

// A row shows the state its product has when the row is made, whether that state was set before
// the list was made or after the product's addition was announced but before the list got to it:
// no later change need ever come. Twelve devices announced at once are twelve such rows.
TEST(Groups, ANewRowShowsTheStateItsProductAlreadyHas) {
    enum When { BeforeTheList, BeforeTheRow };
    const struct {
        const char* what;
        When when;
        int devices;
        bool pair; // a Dante pair whose running mode has an intermediate-firmware note
    } cases[] = {
        {"one row, set before the list", BeforeTheList, 1, false},
        {"twelve rows, set before the list", BeforeTheList, 12, false},
        {"twelve rows announced at once, set before their rows", BeforeTheRow, 12, false},
        {"a pair with a note, set before the list", BeforeTheList, 1, true},
        {"a pair with a note, set before its row", BeforeTheRow, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        rig.holdSyncPasses();
        Core& core = rig.core();
        // Pairs use a Kestar type, which belongs to group 0, and single rows an Orven type, which
        // belongs to group 3.
        const char* type = c.pair ? id::KESTAR_FIRMWARE : id::ORVEN_FIRMWARE;
        const int group = c.pair ? 0 : 3;
        std::vector<std::string> names;
        for (int i = 0; i < c.devices; ++i) {
            names.push_back("Device " + std::to_string(i));
        }
        auto announce = [&] {
            for (const std::string& name : names) {
                EXPECT_TRUE(core.addProduct(type, name.c_str(), "", Version(1, 0, 0, 0)));
            }
        };
        // As a sync pass on its own thread would, with a publish entry that has no MD5.
        auto evaluate = [&] {
            for (const std::string& name : names) {
                ProductPtr product = core.findProduct(name.c_str());
                ASSERT_TRUE(product);
                if (c.pair) {
                    product->setDante(id::KESTAR_FIRMWARE_DANTE, ("dante_" + name).c_str(), "",
                                      Version(1, 0, 0, 0));
                    product->dante()->setActive(false);
                    product->setNote("Note: intermediate versions first.");
                }
                product->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0)));
                core.setProductStatus(product, zr::portal::Product::Evaluate);
                ASSERT_EQ(product->status(), zr::portal::Product::ReadyToDownload);
            }
        };
        // Group 0 also holds the remote controllers row, which is not firmware. Counting it would
        // give 2 for a single Kestar device and the wait below would not see the expected number.
        auto deviceRows = [&] {
            std::vector<Window::ProductBase*> found;
            for (Window::ProductBase* widget : rig.rows(group)) {
                if (widget->product(0)->isFirmware()) {
                    found.push_back(widget);
                }
            }
            return found;
        };
        if (c.when == BeforeTheList) {
            announce();
            evaluate();
            rig.makeList();
        } else {
            // The additions come from another thread and stay queued, while the evaluation runs
            // right here. The status changes thus happen when no row exists to receive them, and
            // each row must read the state for itself when it is made.
            rig.makeList();
            std::thread discovery(announce);
            discovery.join();
            evaluate();
            ASSERT_TRUE(deviceRows().empty()) << "the rows are still to be made";
        }
        ASSERT_TRUE(fixtures::processEventsUntil(
            [&] { return deviceRows().size() == static_cast<size_t>(c.devices); }));
        for (Window::ProductBase* widget : deviceRows()) {
            SCOPED_TRACE(widget->product(0)->name());
            ASSERT_EQ(dynamic_cast<Window::Tabs*>(widget) != nullptr, c.pair);
            const Window::Product* row = widget->currentRow();
            EXPECT_FALSE(row->actionLink()->isHidden());
            EXPECT_TRUE(row->actionLink()->text().contains("Download"))
                << row->actionLink()->text().toStdString();
            if (c.pair) {
                // The note makes the row 21 taller than the 110 of a row without one, and the pair
                // adds another 24 around it: 131 + 24 = 155. A pair sized before the note was
                // known would cut its row off.
                EXPECT_EQ(row->maximumHeight(), 131);
                EXPECT_EQ(widget->maximumHeight(), 155) << "the pair fits its row with the note";
            } else {
                EXPECT_EQ(widget->maximumHeight(), 110);
            }
        }
    }
}

// Folding acts on the rows present at the click and is not a lasting filter: a row added later is
// shown although the title is still folded.
TEST(Groups, FoldingHidesRowsButNotNewOnes) {
    fixtures::ListRig rig;
    rig.makeList();
    rig.add(id::VAZUZIROVAD, "VAZuzirovad");
    rig.add(id::TRAVIK, "Travik");
    Window::Group* tools = rig.group(4);
    Window::Group::Title* title = tools->title();
    ASSERT_TRUE(title->isExpanded());

    // Tried while the group is expanded, so a right click that wrongly folded it would show at
    // once.
    QTest::mouseClick(title, Qt::RightButton);
    EXPECT_TRUE(title->isExpanded()) << "only the left button folds";
    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_FALSE(title->isExpanded());
    for (Window::ProductBase* row : rig.rows(4)) {
        EXPECT_TRUE(row->isHidden());
        EXPECT_FALSE(row->isShown());
    }
    EXPECT_FALSE(title->isHidden());

    rig.add(id::TRAVIK, "Travik 2");
    ASSERT_EQ(rig.rows(4).size(), 3u);
    // New rows are appended, so index 2 is "Travik 2". Events are processed until it is visible,
    // as that need not be so the moment it is added.
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return rig.rows(4)[2]->isVisible(); }))
        << "a row added while folded is shown";

    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_TRUE(title->isExpanded());
    for (Window::ProductBase* row : rig.rows(4)) {
        EXPECT_TRUE(row->isVisible());
    }
    // "Travik" keeps its place at index 1 after removal. The two clicks fold and unfold the group,
    // and the unfolding must pass over rows marked removed, or a device that has left would
    // reappear.
    rig.core().removeProduct("Travik");
    QTest::mouseClick(title, Qt::LeftButton);
    QTest::mouseClick(title, Qt::LeftButton);
    EXPECT_TRUE(rig.rows(4)[1]->isHidden()) << "unfolding leaves a removed row hidden";
}

} // namespace
} // namespace zr::portal
