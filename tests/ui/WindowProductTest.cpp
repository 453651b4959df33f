/*
 * Checks a product row: what a status makes it show, what its links do when clicked, and how it
 * paints. The cases about looks put a row around a product the engine does not hold, set a status
 * through the core or call the row as a Core::Listener, and read the widgets straight after. The
 * cases that switch modes or cancel a download use products the engine holds and rows the list
 * made, and have to wait for the worker and the event loop. A row matches notifications by product
 * name, which is why the names in these cases matter.
 */
#include "WindowProduct.h"
#include "WindowCentral.h"

#include "DesktopServices.h"
#include "ListSupport.h"
#include "UiSupport.h"

#include "fixtures/FakeDevice.h"
#include "fixtures/Watchdog.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QToolTip>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using S = zr::portal::Product;
using Row = Window::Product;

// Release notes address of the standalone products. The .test domain is reserved for testing, so
// it belongs to no real site.
constexpr const char* kNotes = "https://notes.redazera.test/studio.html";

// The target and the text of the one link a label shows; empty when it shows none.
std::pair<QString, QString> linkOf(const QLabel* label) {
    // Skips the style attribute between target and text. The text comes back as markup, so an
    // ampersand reads "&amp;" in the expected values. The text part is greedy, which is right only
    // while a label holds one link.
    static const QRegularExpression anchor(QStringLiteral("<a href=\"([^\"]*)\"[^>]*>(.*)</a>"));
    const QRegularExpressionMatch match = anchor.match(label->text());
    return match.hasMatch() ? std::make_pair(match.captured(1), match.captured(2))
                            : std::make_pair(QString(), QString());
}

// Which links a row shows, in the order release notes, download only, action, compared as one
// value.
struct Shown {
    bool releaseNotes;
    bool downloadOnly;
    bool action;
    bool operator==(const Shown& other) const {
        return releaseNotes == other.releaseNotes && downloadOnly == other.downloadOnly &&
               action == other.action;
    }
};

Shown shownLinks(const Row& row) {
    // isHidden tells whether the label itself was hidden, so it also works for a row that was
    // never shown on screen, where isVisible would be false for all three. The property v has to
    // follow each change of visibility.
    for (const QLabel* label : {row.releaseNotesLink(), row.downloadOnlyLink(), row.actionLink()}) {
        EXPECT_EQ(!label->isHidden(), label->property("v").toBool()) << "visibility and v agree";
    }
    return {!row.releaseNotesLink()->isHidden(), !row.downloadOnlyLink()->isHidden(),
            !row.actionLink()->isHidden()};
}

// Calls the row directly, past the engine, so that the status already stored in the product is the
// one the row reads.
void notify(Row& row, Core& core, const char* name) {
    static_cast<Core::Listener&>(row).productStatusChanged(&core, name);
}

// A product the engine does not hold: its state changes reach the row, and no sync touches it.
ProductPtr standalone(const char* type, const char* name, int error = 0) {
    auto product = std::make_shared<zr::portal::Product>(type, name, "", Version(1, 0, 0, 0));
    product->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0), "studio.bin",
                                              "http://127.0.0.1:9/studio.bin", kNotes));
    // Set before a row sees the product, because the text of a failed state includes the error.
    product->setError(error);
    return product;
}

// Each case starts from a row in `from` with the bar at 40, then enters `to`. An empty target
// means the action link was left as it was ("Cancel" from 7).
TEST(ProductRow, StateTable) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    // The values index the types array below, so both must keep the same order.
    enum Kind { Device, NoUpload, Application };
    const char* const types[] = {id::KESTAR_FIRMWARE, id::ORVEN_FIRMWARE, id::TRAVIK};
    const QString twoLines = "Check the device display for update progress.\nAn auto-reboot will "
                             "be triggered once the update is completed.";
    struct Case {
        int to;
        Kind kind;
        // Mostly 7, which leaves a Cancel link and a visible bar behind, so that hiding them is a
        // real change. The case for 7 itself comes from 5, as it would otherwise enter the state
        // it is already in.
        int from;
        QString target;
        // "(folder)" stands for the download folder of the product, which is known only once the
        // case has its engine.
        QString text;
        Shown links;
        bool bar;
        // True means the bar must be back at 0. False means its value is not checked, not that it
        // must still be 40.
        bool barReset;
        QString status;
        // Stored in the product before the row is built. The 3 of state 17, for example, comes
        // back in its status text as "Error code 3".
        int error;
    };
    // clang-format off
    const Case cases[] = {
        {0,  Device,      7, "", "Cancel", {false, false, false}, false, false, "", 0},
        {1,  Device,      7, "", "Cancel", {false, false, false}, false, false, "Studio is up to date", 0},
        {2,  Device,      7, "Update", "Download &amp; Update", {true, true, true}, false, true, "Update available", 0},
        {2,  NoUpload,    7, "Update", "Download", {true, false, true}, false, true, "Update available", 0},
        {3,  Device,      7, "Update", "Update", {true, false, true}, false, true, "Update available", 0},
        {3,  Application, 7, "Update", "Update", {true, false, true}, false, true, "Update available", 0},
        {3,  NoUpload,    7, "DownloadDirectory", "(folder)", {true, false, true}, false, true,
         "Please install manually. Firmware has been downloaded at", 0},
        {4,  Device,      7, "", "Cancel", {false, false, false}, false, false, "Failed to retrieve server information", 0},
        {5,  Device,      7, "Cancel", "Cancel", {false, false, true}, false, false, "Pending download...", 0},
        {6,  Device,      7, "Cancel", "Cancel", {false, false, true}, false, false, "Pending update...", 0},
        {7,  Device,      5, "Cancel", "Cancel", {false, false, true}, true, false, "Downloading studio.bin", 0},
        {8,  Device,      7, "", "Cancel", {false, false, false}, true, false, "Uploading firmware...", 0},
        {9,  Device,      7, "", "Cancel", {false, false, false}, true, false, "Updating firmware...", 0},
        {10, Device,      7, "", "Cancel", {false, false, false}, false, false, "Rebooting device...", 0},
        {11, Application, 7, "", "Cancel", {false, false, false}, true, false, "Updating software...", 0},
        {12, Device,      7, "", "Cancel", {false, false, false}, false, false, "Verifying downloaded file integrity... ", 0},
        {13, Device,      7, "Update", "Download &amp; Update", {true, true, true}, false, true,
         "Download failed: " + QString::fromStdString(Core::errorText(7)), 7},
        {14, Device,      7, "", "Cancel", {false, false, false}, false, false, "Requesting firmware update...", 0},
        {15, Device,      7, "Update", "Update", {true, false, true}, false, true, "Firmware update failed", 0},
        {15, NoUpload,    7, "DownloadDirectory", "(folder)", {true, false, true}, false, true, "Firmware update failed", 0},
        {16, Device,      7, "", "Cancel", {false, false, false}, false, false, "Firmware update failed. Retrying...", 0},
        {17, Application, 7, "ShowDownloadedFile", "Show in Finder", {false, false, true}, true, false,
         "Software update failed: Error code 3", 3},
        // A failed install comes straight after state 11, which hid every link.
        {17, Application, 11, "ShowDownloadedFile", "Show in Finder", {false, false, true}, false, false,
         "Software update failed: Error code 3", 3},
        {18, Device,      7, "", "Cancel", {false, false, false}, true, false, "Resizing partitions...", 0},
        {19, Device,      7, "", "Cancel", {false, false, false}, false, false, twoLines, 0},
        {20, Device,      7, "", "Cancel", {false, false, true}, true, false, "", 0},
        {42, Device,      7, "", "Cancel", {false, false, false}, false, false, "", 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.to << ", kind " << c.kind);
        ProductPtr product = standalone(types[c.kind], "Studio", c.error);
        Row row(&list, product);
        row.resize(600, 110);
        row.show();
        rig.core().setProductStatus(product, c.from);
        // A fraction of 0.4 puts the bar at 40, a value that a reset to 0 can be told from.
        static_cast<Core::Listener&>(row).downloadProgress(&rig.core(), "Studio", "", 0.4f);
        ASSERT_EQ(row.progressBar()->value(), 40);
        if (c.to == S::Evaluate) {
            // Only a row can be in this state: the engine evaluates it on the way in.
            product->setStatus(S::Evaluate);
            notify(row, rig.core(), "Studio");
        } else {
            rig.core().setProductStatus(product, c.to);
        }
        const QString text = c.text == "(folder)"
                                 ? QString::fromStdString(rig.core().localPath(product, false))
                                 : c.text;
        const auto action = linkOf(row.actionLink());
        // Where no target is given, the link keeps the "Cancel" of the starting state, even when
        // the label is hidden.
        EXPECT_EQ(action.first, c.target.isEmpty() ? QString("Cancel") : c.target);
        EXPECT_EQ(action.second, text);
        EXPECT_TRUE(shownLinks(row) == c.links);
        EXPECT_EQ(!row.progressBar()->isHidden(), c.bar);
        if (c.barReset) {
            EXPECT_EQ(row.progressBar()->value(), 0);
        }
        EXPECT_EQ(row.statusText(), c.status);
    }
}

TEST(ProductRow, FixedLinksAndHeight) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    ProductPtr product = standalone(id::TRAVIK, "Travik");
    Row row(&list, product);
    EXPECT_EQ(linkOf(row.releaseNotesLink()),
              std::make_pair(QString("ReleaseNotes"), QString("Release Notes")));
    EXPECT_EQ(linkOf(row.downloadOnlyLink()),
              std::make_pair(QString("Download"), QString("Download Only")));
    // The other two links are filled in when the row is built. This one depends on the status, so
    // it stays empty until a status arrives.
    EXPECT_TRUE(row.actionLink()->text().isEmpty()) << "nothing before the first update";
    EXPECT_TRUE(row.actionLink()->text().isEmpty());
    // Equal minimum and maximum keep the row at a fixed height in the list.
    EXPECT_EQ(row.minimumHeight(), 110);
    EXPECT_EQ(row.maximumHeight(), 110);
    EXPECT_TRUE(row.releaseNotesLink()->text().contains("color: rgb(101,161,251);"));

    // A note makes the row 21 higher, from 110 to 131. The note is set first, so that the status
    // change that follows finds it when the row updates.
    product->setNote("Note: an intermediate version comes first.");
    rig.core().setProductStatus(product, S::ReadyToDownload);
    EXPECT_EQ(row.minimumHeight(), 131);
    EXPECT_EQ(row.maximumHeight(), 131);
    product->setNote("");
    rig.core().setProductStatus(product, S::UpToDate);
    EXPECT_EQ(row.maximumHeight(), 110);
}

TEST(ProductRow, NamesVersionsAndOwnApplication) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    // Companions carry the prefix "dante_" in their name, and the row leaves it out of what it
    // shows.
    ProductPtr companion = standalone(id::KESTAR_FIRMWARE_DANTE, "dante_Studio-A");
    Row row(&list, companion);
    rig.core().setProductStatus(companion, S::UpToDate);
    EXPECT_EQ(row.statusText(), "Studio-A is up to date");

    ProductPtr own = standalone(id::REDAZERA, "REDazera");
    Row ownRow(&list, own);
    rig.core().setProductStatus(own, S::UpToDate);
    const struct {
        int flag;
        QString status;
    } flags[] = {{-1, "REDazera is up to date"},
                 {1, "REDazera is up to date"},
                 {0, "REDazera is up to date. Please manually restart Velmora Portal"}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.flag);
        // The status stays the same throughout and no notification follows, so statusText has to
        // look at the flag on each call. Only 0 adds the request to restart; -1 and 1 give the
        // plain text.
        list.ownAppUpToDate = f.flag;
        EXPECT_EQ(ownRow.statusText(), f.status);
    }
    // Left at the value that adds the request, so the next row shows that its product type counts
    // as well.
    list.ownAppUpToDate = 0;
    ProductPtr other = standalone(id::TRAVIK, "Travik");
    Row otherRow(&list, other);
    rig.core().setProductStatus(other, S::UpToDate);
    EXPECT_EQ(otherRow.statusText(), "Travik is up to date") << "only the application's own row";
}

// A name that would reach the network mode's logo is elided, still centred, and shows whole as
// the tooltip of its line; a name that fits, or one on a row without a logo, is left whole.
TEST(ProductRow, LongNameStopsShortOfTheLogo) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    const QString longName = "Main Auditorium Stage Left Rack Unit Number Seventeen Backup";
    const struct {
        const char* type;
        std::string name;
        bool elided;
    } cases[] = {
        {id::KESTAR_FIRMWARE, longName.toStdString(), true},
        {id::KESTAR_FIRMWARE_DANTE, "dante_" + longName.toStdString(), true},
        {id::KESTAR_FIRMWARE, "Stage Right", false},
        {id::TRAVIK, longName.toStdString(), false},
    };
    // The same 18 pixels the row paints the name with. Another size here would measure a width
    // that is not the painted one.
    QFont nameFont;
    nameFont.setPixelSize(18);
    const QFontMetrics metrics(nameFont);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProductPtr product = standalone(c.type, c.name.c_str());
        Row row(&list, product);
        row.resize(604, 110);
        row.show();
        // The tooltip and the painted name both leave out the prefix, so the comparison does too.
        const QString whole = QString::fromStdString(c.name).remove("dante_");
        const QString shown = row.shownName();
        // Sends the tooltip event directly instead of waiting for a hovering mouse. An event
        // starts out accepted, so the result is false only if the row ignores it.
        auto tooltipAt = [&](QPoint at) {
            QHelpEvent help(QEvent::ToolTip, at, row.mapToGlobal(at));
            QApplication::sendEvent(&row, &help);
            return help.isAccepted();
        };
        // A height of 80 lies below the line of the name and 15 lies on it, both in the middle of
        // the row.
        EXPECT_FALSE(tooltipAt({row.width() / 2, 80})) << "only over the name";
        if (!c.elided) {
            EXPECT_EQ(shown, whole);
            EXPECT_FALSE(tooltipAt({row.width() / 2, 15}));
            continue;
        }
        // U+2026 is the ellipsis. Without it, the rest must be the beginning of the full name, so
        // the cut is at the end.
        ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_TRUE(whole.startsWith(shown.chopped(1)));
        const QPixmap* logo = rig.manager.icon(product->isDanteFirmware() ? "LOGO-DANTE-LIGHT"
                                                                          : "LOGO-RAVENNA-LIGHT");
        ASSERT_TRUE(logo && !logo->isNull());
        // The logo sits 3 pixels from the right edge. If it were 100 wide, it would begin at 604 -
        // 100 - 3 = 501.
        const int logoLeft = row.width() - logo->width() - 3;
        // The name is centred, so half of it lies right of 302. With a logo beginning at 501, the
        // name would have to stay under 398 wide.
        EXPECT_LT(row.width() / 2 + metrics.horizontalAdvance(shown) / 2, logoLeft);
        EXPECT_TRUE(tooltipAt({row.width() / 2, 15}));
        EXPECT_EQ(QToolTip::text(), whole);
        // The tooltip text is shared by the whole application, so it is taken down before the next
        // case.
        QToolTip::hideText();
    }
}

TEST(ProductRow, ProgressForItsOwnProductOnly) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    Row row(&list, standalone(id::KESTAR_FIRMWARE, "Studio"));
    Core::Listener& listener = row;
    listener.downloadProgress(&rig.core(), "Studio", "studio.bin", 0.257f);
    // The fraction is cut, not rounded: 0.257 gives 25, where rounding would give 26.
    EXPECT_EQ(row.progressBar()->value(), 25);
    listener.downloadProgress(&rig.core(), "Other", "other.bin", 0.9f);
    // The same file name and a product name that merely begins alike: the whole product name has
    // to match.
    listener.downloadProgress(&rig.core(), "Studio2", "studio.bin", 0.9f);
    EXPECT_EQ(row.progressBar()->value(), 25);
    // Firmware progress comes as whole percent and is used as it is, unlike the fraction of a
    // download.
    listener.firmwareUpdateProgress(&rig.core(), "Studio", 2, "writing", 61);
    EXPECT_EQ(row.progressBar()->value(), 61);
    // The companion shows the same name on screen but is another product, so its progress must not
    // move this bar.
    listener.firmwareUpdateProgress(&rig.core(), "dante_Studio", 2, "writing", 5);
    EXPECT_EQ(row.progressBar()->value(), 61);
}

// Red pixels in the warning line of a fresh paint of the row.
bool warningIsRed(Row& row) {
    // Grabbing paints the row once, so a call does not just look: it also moves the blinking one
    // step on.
    const QImage image = row.grab().toImage();
    for (int y = 35; y < 55; ++y) {
        for (int x = 117; x < 500; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The limits leave room for smoothed letter edges, and a single matching pixel is
            // enough.
            if (pixel.red() > 200 && pixel.green() < 80 && pixel.blue() < 80) {
                return true;
            }
        }
    }
    return false;
}

// Each row alternates on its own paints, so two rows updating at once both blink.
TEST(ProductRow, WarningBlinksPerRow) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    ProductPtr first = standalone(id::KESTAR_FIRMWARE, "First");
    ProductPtr second = standalone(id::ZR26_FIRMWARE, "Second");
    Row a(&list, first);
    Row b(&list, second);
    for (Row* row : {&a, &b}) {
        row->resize(600, 110);
        row->show();
    }
    rig.core().setProductStatus(first, S::FirmwareUpdating);
    rig.core().setProductStatus(second, S::FirmwareUploading);
    std::vector<bool> seenA, seenB;
    // The rows are painted in turn. With one switch shared by both, the first would get paints 0,
    // 2, 4, 6 and never turn red, and the second would be red all the time. Paints from an event
    // loop in between would shift the pattern.
    for (int i = 0; i < 4; ++i) {
        seenA.push_back(warningIsRed(a));
        seenB.push_back(warningIsRed(b));
    }
    EXPECT_EQ(seenA, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(seenB, seenA);

    rig.core().setProductStatus(first, S::DeviceRebooting);
    // Looked at twice, because a line that still blinked would be red in one of two paints in a
    // row.
    EXPECT_FALSE(warningIsRed(a));
    EXPECT_FALSE(warningIsRed(a)) << "no warning line outside an update";
}

// The Dante companion of a device that runs RAVENNA AES67: asked first, and only Yes goes on.
TEST(ProductRow, ModeSwitchAsksFirst) {
    fixtures::ListRig rig;
    fixtures::FakeDevice device;
    // The device reports that it can run Dante but does not now, which gives the pair an inactive
    // companion. This has to be in place before the product is added and the device is asked.
    device.setStatusValue("$.identity.serial", "\"SN-7\"");
    device.setStatusValue("$._modules[0].state.dante_capable", "true");
    device.setStatusValue("$.identity.Dante", "false");
    rig.makeList();
    // The tags in the name would turn bold in a dialog that reads its text as markup. They have to
    // come out as typed.
    ASSERT_TRUE(rig.core().addProduct(id::KESTAR_FIRMWARE, "<b>Studio-A</b>",
                                      device.address().c_str(), Version(1, 0, 0, 0)));
    const auto rows = rig.rows(0);
    ASSERT_EQ(rows.size(), 2u) << "the device pair and the remote controllers";
    // Row 0 of the pair is the device itself and row 1 its Dante companion.
    Window::Product* danteRow = rows[0]->row(1);
    ASSERT_TRUE(danteRow);
    ProductPtr companion = danteRow->currentProduct();
    ASSERT_EQ(companion->name(), std::string("dante_<b>Studio-A</b>"));
    ASSERT_FALSE(companion->isActive());
    // The sync the new rows asked for has evaluated the pair.
    ASSERT_TRUE(
        fixtures::processEventsUntil([&] { return companion->isStatus(S::NoCloudInformation); }));

    // Yes comes last, because it queues a download and changes the status that the other two
    // answers must leave alone.
    for (auto answer : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Yes}) {
        SCOPED_TRACE(answer);
        const int before = companion->status();
        // Has to exist before the click: the question is modal, so slotLinkClicked does not return
        // until it is answered.
        fixtures::MessageBoxAnswer box(answer);
        danteRow->slotLinkClicked("Update");
        ASSERT_TRUE(box.answered());
        EXPECT_EQ(box.title, "Switch To Dante");
        EXPECT_EQ(box.text, "<b>Studio-A</b> is currently running in RAVENNA AES67 mode. Do you "
                            "wish to switch to Dante?");
        EXPECT_EQ(box.textFormat, Qt::PlainText) << "the name came from the network";
        EXPECT_EQ(box.icon, QMessageBox::Question);
        EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (answer != QMessageBox::Yes) {
            EXPECT_EQ(companion->status(), before);
            EXPECT_EQ(rig.recorder.count("dante_<b>Studio-A</b>", S::PendingDownload), 0u);
        }
    }
    // Queued, and taken by the download worker, which finds nothing published for it.
    EXPECT_TRUE(companion->autoUpdate());
    EXPECT_TRUE(
        fixtures::waitUntil([&] { return companion->error() == S::ErrorNothingToDownload; }, 10s));

    ProductPtr device0 = rows[0]->row(0)->currentProduct();
    EXPECT_EQ(rows[0]->row(0)->currentProduct()->isActive(), true);
    // Ready to answer a question that should not come, so that a wrong one fails the case instead
    // of blocking it.
    fixtures::MessageBoxAnswer none(QMessageBox::Ok);
    rows[0]->row(0)->slotLinkClicked("Download");
    EXPECT_TRUE(
        fixtures::waitUntil([&] { return device0->error() == S::ErrorNothingToDownload; }, 10s));
    // The worker handled the request, but the link for the download alone must not ask for an
    // installation.
    EXPECT_FALSE(device0->autoUpdate()) << "Download Only";
    // The condition is never true, so this runs events for the full 100 ms and gives a late
    // question time to appear.
    fixtures::processEventsUntil([] { return false; }, 100ms);
    EXPECT_FALSE(none.answered()) << "the running mode is not asked about";
}

TEST(ProductRow, ReleaseNotesOpenOnlyWebLinks) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    fixtures::UrlRecorder urls;
    const struct {
        std::string link;
        bool opened;
    } cases[] = {
        {"https://notes.redazera.test/a b.html", true},
        {"http://notes.redazera.test/a.html", true},
        {"HTTPS://notes.redazera.test/upper.html", true},
        {"file:///etc/passwd", false},
        {"ftp://notes.redazera.test/a.txt", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // One recorder serves all the cases, so what an earlier one opened is dropped first.
        urls.opened.clear();
        auto product = std::make_shared<zr::portal::Product>(id::TRAVIK, "Travik", "", Version());
        product->setCloud(fixtures::publishRecord(Version(1, 0, 0, 0), "t.pkg", "", c.link));
        Row row(&list, product);
        row.slotLinkClicked("ReleaseNotes");
        // The scheme decides, in upper or lower case. A refused or empty link opens nothing at
        // all.
        ASSERT_EQ(urls.opened.size(), c.opened ? 1 : 0);
        if (c.opened) {
            // Parsed in the tolerant mode, which accepts the space in "a b.html" and escapes it
            // rather than refusing the link.
            EXPECT_EQ(urls.opened[0], QUrl(QString::fromStdString(c.link), QUrl::TolerantMode));
        }
    }
    // Without a published record there is no link to take the notes from, and the click must
    // simply do nothing. An unknown target is ignored as well.
    auto unpublished = std::make_shared<zr::portal::Product>(id::TRAVIK, "Travik", "", Version());
    Row row(&list, unpublished);
    urls.opened.clear();
    row.slotLinkClicked("ReleaseNotes");
    row.slotLinkClicked("Elsewhere");
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST(ProductRow, RevealsThePackageOrItsFolder) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    QStringList revealed;
    // The handler holds a reference to the local list and stays set beyond the case, so it is
    // cleared below before that list goes.
    setRevealHandler([&](const QString& path) { revealed << path; });
    ProductPtr product = standalone(id::ORVEN_FIRMWARE, "Orven");
    Row row(&list, product);
    // Nothing was downloaded here: the package path is put together from the folder and the
    // published file name.
    row.slotLinkClicked("ShowDownloadedFile");
    row.slotLinkClicked("DownloadDirectory");
    setRevealHandler(nullptr);
    const QString folder = QString::fromStdString(rig.core().folder()) + "/Firmware";
    EXPECT_EQ(revealed, QStringList({folder + "/studio.bin", folder}));
}

// A download held by the server is cancelled from its row, which then offers it again.
TEST(ProductRow, CancelEndsTheDownload) {
    fixtures::ListRig rig;
    fixtures::PublishServer::Route held;
    held.body = std::string(256 * 1024, 'p');
    // The server sends 1024 bytes of the 256 KiB and then holds the rest, which keeps the download
    // under way until it is cancelled.
    held.stallAfter = 1024;
    rig.environment.publish.setRoute("/held.pkg", held);
    rig.makeList();
    ProductPtr product = rig.add(id::TRAVIK, "Travik", Version(1, 0, 0, 0));
    // A copy of the record, so that the checksum can be set before the product receives it.
    auto record = std::make_shared<zr::portal::Product::Cloud>(*fixtures::publishRecord(
        Version(2, 0, 0, 0), "held.pkg", rig.environment.publish.url("/held.pkg")));
    record->md5 = std::string(32, '0'); // what was cut short does not pass for the package
    product->setCloud(record);
    Window::Product* row = rig.rows(4).back()->row(0);
    ASSERT_EQ(row->currentProduct(), product);
    row->slotLinkClicked("Download");
    // The worker changes the status first and the row follows through the event loop, so the link
    // is waited for separately. Clicking earlier would cancel from a row that does not offer it
    // yet.
    ASSERT_TRUE(fixtures::processEventsUntil([&] { return product->isStatus(S::Downloading); }));
    ASSERT_TRUE(
        fixtures::processEventsUntil([&] { return linkOf(row->actionLink()).first == "Cancel"; }));
    row->slotLinkClicked("Cancel");
    EXPECT_TRUE(fixtures::processEventsUntil([&] {
        return product->isStatus(S::ReadyToDownload) &&
               linkOf(row->actionLink()).second == "Download &amp; Update";
    }));
    // Lets go of the response still held, so that the server is not left waiting on it.
    rig.environment.publish.release();
}

// Plain threads, outside any event loop, deliver a row's notifications while the GUI thread
// points the row at other product objects of the same name, as the list does when a device
// comes back. ThreadSanitizer watches the row's product reference.
TEST(ProductRow, ProductReplacedWhileNotified) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    // Two objects with one name: a notification for "Studio" fits whichever of them the row holds
    // at that moment.
    ProductPtr first = standalone(id::KESTAR_FIRMWARE, "Studio");
    ProductPtr second = standalone(id::KESTAR_FIRMWARE, "Studio");
    Row row(&list, first);
    Core::Listener& listener = row;
    constexpr int kRounds = 2000;
    // Counts the threads still notifying, so that the loop below knows when to stop.
    std::atomic<int> running{2};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 2; ++t) {
        // The thread number is copied because the loop goes on changing it. The rest is taken by
        // reference and outlives the threads, which are joined before the case ends.
        notifiers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Every 64th round, so 32 status changes in 2000 rounds among many more progress
                // calls. One thread names this product and the other a foreign one, so accepting
                // and refusing run side by side.
                if (i % 64 == 0) {
                    listener.productStatusChanged(&rig.core(), t ? "Studio" : "Other");
                }
                listener.downloadProgress(&rig.core(), "Studio", "studio.bin", 0.5f);
                listener.firmwareUpdateProgress(&rig.core(), t ? "Studio" : "Other", 2, "", 50);
            }
            --running;
        });
    }
    // The replacement goes on for as long as the notifications come.
    for (int i = 0; running.load() > 0 || i < 2; ++i) {
        row.setProduct(i % 2 ? first : second);
    }
    // The loop can stop on either object, so the final one is set explicitly for the check at the
    // end.
    row.setProduct(first);
    for (std::thread& notifier : notifiers) {
        notifier.join();
    }
    // What the threads left for the GUI thread is handled here. The fraction 0.5 and the plain 50
    // both mean 50, so the order in which they arrive does not matter.
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return row.progressBar()->value() == 50; }));
    EXPECT_TRUE(row.currentProduct() == first) << "the last one set";
}

} // namespace
} // namespace zr::portal
