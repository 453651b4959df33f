/*
 * Drives the banner and the update summary of a product list through a list and an engine built by
 * a ListRig, then reads back what their labels show. The banner cases call showText or emit
 * linkActivated by hand and check height, text and visibility. The summary cases give products an
 * installed version and a published record, then set a status through the core: that notification
 * makes the summary count again, while a changed version alone does not. The last case follows one
 * click through to the order of the paths the local server was asked for.
 */
#include "WindowMessage.h"
#include "WindowCentral.h"
#include "WindowProduct.h"

#include "ListSupport.h"
#include "Theme.h"
#include "UiSupport.h"

#include "fixtures/Watchdog.h"

#include <QLabel>
#include <QUrl>

#include <gtest/gtest.h>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using S = zr::portal::Product;
using Kind = fixtures::EngineRecorder::Kind;

// What the link label holds after showText was given a text and no link. It is compared whole, so
// a changed target or colour fails too.
const QString kHide = "<a href=\"Hide\" style=\"color: rgb(101,161,251);\">Hide</a>";

// One line takes 28 and a second adds 14, both times the scale: two lines at 1.5 are 42 * 1.5 =
// 63. A backslash followed by the letter n is no line break, so that text stays at 28.
TEST(Banner, HeightFollowsTheLineCount) {
    const struct {
        float scale;
        QString text;
        int height;
    } cases[] = {
        {1.0f, "One line", 28},   {1.0f, "Two\nlines", 42},        {1.5f, "One line", 42},
        {1.5f, "Two\nlines", 63}, {1.0f, "Two\\nwritten out", 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The factor outlives the case, so the old one is kept and put back. The inner block
        // destroys the list first, and no widget here lives under two factors.
        const float previous = scaleFactor();
        setScaleFactor(c.scale);
        {
            fixtures::ListRig rig;
            Window::Message* banner = rig.makeList().message();
            banner->showText(c.text);
            // Minimum and maximum are equal, which fixes the height whatever the layout would
            // give.
            EXPECT_EQ(banner->minimumHeight(), c.height);
            EXPECT_EQ(banner->maximumHeight(), c.height);
            EXPECT_EQ(banner->textLabel()->text(), c.text);
            EXPECT_EQ(banner->linkLabel()->text(), kHide);
            EXPECT_FALSE(banner->isHidden());
        }
        setScaleFactor(previous);
    }
}

TEST(Banner, Links) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    Window::Message* banner = list.message();
    // A new list starts with its banner showing, so the hiding below is a real change.
    ASSERT_FALSE(banner->isHidden());
    emit banner->linkLabel()->linkActivated("Elsewhere");
    EXPECT_FALSE(banner->isHidden()) << "other targets are ignored";
    emit banner->linkLabel()->linkActivated("Hide");
    EXPECT_TRUE(banner->isHidden()) << "at once";

    // Retry fetches again although a configuration is held.
    rig.add(id::TRAVIK, "Travik");
    ASSERT_TRUE(
        rig.recorder.waitFor([&] { return rig.recorder.count(Kind::SyncFinished) >= 1; }, 20s));
    // Counted after a sync has finished, so the first fetch is already in the number and the retry
    // must add exactly one.
    const size_t hits = rig.environment.publish.hits("/varaPublishConf.json");
    banner->showText("Failed.", "<a href=\"ReSync\">Retry</a>");
    emit banner->linkLabel()->linkActivated("ReSync");
    // The banner changes within the click itself, before any event is processed, and its link goes
    // so that a second retry cannot be clicked meanwhile.
    EXPECT_EQ(banner->textLabel()->text(), "Retrying...");
    EXPECT_TRUE(banner->linkLabel()->text().isEmpty());
    EXPECT_TRUE(fixtures::processEventsUntil(
        [&] { return rig.environment.publish.hits("/varaPublishConf.json") == hits + 1; }));
}

TEST(Summary, CountsAndHides) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    Window::All* summary = list.all();
    EXPECT_TRUE(summary->isHidden()) << "hidden at start";
    EXPECT_EQ(summary->maximumHeight(), 28);
    ProductPtr first = rig.add(id::ORVEN_FIRMWARE, "Orven One", Version(1, 0, 0, 0));
    ProductPtr second = rig.add(id::VANTO_FIRMWARE, "Vanto One", Version(1, 0, 0, 0));
    ProductPtr app = rig.add(id::TRAVIK, "Travik", Version(1, 0, 0, 0));
    ProductPtr current = rig.add(id::ZR26_FIRMWARE, "ZR26 Desk", Version(3, 0, 0, 0));
    EXPECT_TRUE(summary->isHidden());
    for (const ProductPtr& product : {first, second, app}) {
        product->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0)));
    }
    current->setCloud(fixtures::publishRecord(Version(3, 0, 0, 0)));
    // A status change of one product counts them all again: two firmware and one software make 3.
    // The count goes by versions, so a product that is already pending is still in it.
    rig.core().setProductStatus(first, S::PendingDownload);
    EXPECT_FALSE(summary->isHidden());
    EXPECT_EQ(summary->label()->text(),
              "Firmware(2) / Software(1): Total 3 products require update");

    for (const ProductPtr& product : {first, second, app}) {
        product->setVersion(Version(2, 0, 0, 0));
    }
    EXPECT_FALSE(summary->isHidden()) << "until the next notification";
    // One notification is enough: the new count finds all four products at their published version
    // and hides the line.
    rig.core().setProductStatus(app, S::UpToDate);
    EXPECT_TRUE(summary->isHidden());
}

// A Dante-capable device counts once, by the mode it runs: the mode it does not run always has
// an update, which the tab the device shows does not offer.
TEST(Summary, CountsTheModeADeviceRuns) {
    const Version old(1, 0, 0, 0), released(2, 0, 0, 0);
    const struct {
        const char* what;
        bool danteRuns;
        Version ravennaInstalled;
        Version danteInstalled;
        QString text; // empty: hidden
    } cases[] = {
        {"Dante runs, up to date", true, old, released, ""},
        {"Dante runs, outdated", true, old, old,
         "Firmware(1) / Software(0): Total 1 products require update"},
        {"RAVENNA AES67 runs, up to date", false, released, old, ""},
        {"RAVENNA AES67 runs, outdated", false, old, released,
         "Firmware(1) / Software(0): Total 1 products require update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        Window::All* summary = rig.makeList().all();
        ProductPtr device = rig.add(id::ZR26_FIRMWARE, "Desk", c.ravennaInstalled);
        // Gives the device a companion product with its own installed version, so the two modes
        // can be outdated independently of each other.
        device->setDante(id::ZR26_FIRMWARE_DANTE, "dante_Desk", "", c.danteInstalled);
        ProductPtr companion = device->dante();
        device->setActive(!c.danteRuns);
        companion->setActive(c.danteRuns);
        device->setCloud(fixtures::publishRecord(released));
        companion->setCloud(fixtures::publishRecord(released));
        // One of the two modes is outdated in each case, so a hidden summary can only come from
        // leaving out the mode that does not run.
        ASSERT_TRUE(device->updateAvailable() || companion->updateAvailable());

        // Sent for the device even where its companion runs: it only starts the count, and the
        // active flags decide which of the two is counted.
        rig.core().setProductStatus(device, S::UpToDate);
        EXPECT_EQ(summary->isHidden(), c.text.isEmpty());
        if (!c.text.isEmpty()) {
            EXPECT_EQ(summary->label()->text(), c.text);
        }
    }
}

// Firmware before software within each group; removed and current rows are left alone. The
// download worker takes the requests in order, so the server sees them in that order.
TEST(Summary, UpdateAllWalksTheGroups) {
    fixtures::ListRig rig;
    fixtures::PublishServer& server = rig.environment.publish;
    Window::Central& list = rig.makeList();
    ProductPtr kestar = rig.add(id::KESTAR_FIRMWARE, "Kestar One", Version(1, 0, 0, 0));
    // Not added by this case: the engine holds it under this name by now. It is expected before
    // Orven One because one group is finished before the next begins.
    ProductPtr remote = rig.core().findProduct("Kestar Remote Controllers");
    ProductPtr orven = rig.add(id::ORVEN_FIRMWARE, "Orven One", Version(1, 0, 0, 0));
    ProductPtr gone = rig.add(id::ORVEN_FIRMWARE, "Orven Gone", Version(1, 0, 0, 0));
    ProductPtr travik = rig.add(id::TRAVIK, "Travik", Version(1, 0, 0, 0));
    ProductPtr current = rig.add(id::VAZUZIROVAD, "VAZuzirovad", Version(2, 0, 0, 0));
    ASSERT_TRUE(remote);
    for (const ProductPtr& product : {kestar, remote, orven, gone, travik, current}) {
        const std::string name = product->name();
        // The names contain spaces, which a link has to escape. The server reports paths
        // unescaped, so "/Kestar%20One" is compared as "/Kestar One".
        const std::string path =
            QUrl::toPercentEncoding(QString::fromStdString(name)).toStdString();
        product->setCloud(
            fixtures::publishRecord(Version(2, 0, 0, 0), name + ".pkg", server.url("/" + path)));
    }
    // Removed after its newer version was published, so it is still outdated and must be skipped
    // for being removed.
    rig.core().removeProduct("Orven Gone");
    // This notification makes the summary count and show before it is clicked.
    rig.core().setProductStatus(kestar, S::ReadyToDownload);
    ASSERT_FALSE(list.all()->isHidden());

    // The summary has a single action, so the link target passed here makes no difference.
    list.all()->slotLinkClicked("ignored");
    EXPECT_TRUE(list.all()->isHidden());
    auto downloads = [&] {
        std::vector<std::string> paths;
        for (const auto& request : server.requests().all()) {
            // Syncs fetch the configuration at moments of their own, which would break the
            // comparison of the order.
            if (request.path != "/varaPublishConf.json") {
                paths.push_back(request.path);
            }
        }
        return paths;
    };
    const std::vector<std::string> expected{"/Kestar One", "/Kestar Remote Controllers",
                                            "/Orven One", "/Travik"};
    // Waits for at least the expected number, so that a surplus request seen by then fails the
    // comparison below instead of stalling here.
    EXPECT_TRUE(fixtures::waitUntil([&] { return downloads().size() >= expected.size(); }));
    EXPECT_EQ(downloads(), expected);
    for (const ProductPtr& product : {kestar, remote, orven, travik}) {
        // Updating all asks for the installation as well, not just for the download.
        EXPECT_TRUE(product->autoUpdate()) << product->name();
    }
}

} // namespace
} // namespace zr::portal
