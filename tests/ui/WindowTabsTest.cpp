/*
 * Tests the widget that stacks two product rows behind a strip of tabs, and the helper that draws
 * a rectangle with chosen corners rounded. A tab test asks a list rig for a list, builds the pair
 * on it with the first product and adds the second through addTab(), so the first is index 0 and
 * starts as the current one. Notes and statuses are then changed on the products or through the
 * rig's core, and the effect is read back from the widget's geometry, visibility and signals.
 */
#include "WindowCentral.h"
#include "WindowProduct.h"

#include "ListSupport.h"
#include "Theme.h"
#include "UiSupport.h"

#include <QLabel>
#include <QPainterPath>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace zr::portal {
namespace {

using S = zr::portal::Product;

// The active flag is set before the product is handed to a widget, so the rows are built with it
// in place.
ProductPtr device(const char* type, const char* name, bool active) {
    auto product = std::make_shared<zr::portal::Product>(type, name, "", Version(1, 0, 0, 0));
    product->setActive(active);
    return product;
}

// The old factor is read before the new one is set and is put back on destruction, so a failed
// ASSERT that leaves the test early restores it too.
class ScopedScale {
public:
    explicit ScopedScale(float factor) : previous_(scaleFactor()) { setScaleFactor(factor); }
    ~ScopedScale() { setScaleFactor(previous_); }

private:
    float previous_;
};

TEST(Tabs, RowsAndProductsByIndex) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    ProductPtr ravenna = device(id::ZR26_FIRMWARE, "Desk", true);
    ProductPtr dante = device(id::ZR26_FIRMWARE_DANTE, "dante_Desk", false);
    Window::Tabs tabs(&list, "RAVENNA AES67", ravenna);
    tabs.addTab("Dante", dante);
    // Two tabs make 0 and 1 the valid indexes. 2 is the first one past the end and -1 the first
    // one below, and both have to give null.
    EXPECT_EQ(tabs.count(), 2);
    EXPECT_EQ(tabs.product(0), ravenna);
    EXPECT_EQ(tabs.product(1), dante);
    EXPECT_FALSE(tabs.product(2));
    EXPECT_FALSE(tabs.product(-1));
    EXPECT_FALSE(tabs.row(2));
    EXPECT_EQ(tabs.currentProduct(), ravenna);
    EXPECT_EQ(tabs.currentRow(), tabs.row(0));
    // The pair has not been shown yet, so isVisible() would be false for both rows. isHidden()
    // tells apart the row that was explicitly hidden.
    EXPECT_EQ(tabs.row(1)->parentWidget(), &tabs);
    EXPECT_TRUE(tabs.row(1)->isHidden());
    EXPECT_FALSE(tabs.row(0)->isHidden());

    // A lone row answers the same index calls as a pair, as if it had one tab: index 0 is the row
    // itself and its product, and other indexes give null.
    Window::Product single(&list, ravenna);
    EXPECT_EQ(single.product(0), ravenna);
    EXPECT_FALSE(single.product(1));
    EXPECT_FALSE(single.product(-1));
    EXPECT_EQ(single.row(0), &single);
    EXPECT_FALSE(single.row(1));
}

// Every link a row shows lies inside the pair, the row's own bottom edge included.
void expectLinksInside(Window::Tabs& tabs) {
    Window::Product* row = tabs.currentRow();
    // The 24 is the unscaled strip height, so this helper fits only pairs shown at scale 1.
    EXPECT_EQ(row->geometry(), QRect(0, 24, tabs.width(), row->maximumHeight()));
    for (const QLabel* link :
         {row->releaseNotesLink(), row->downloadOnlyLink(), row->actionLink()}) {
        // Hidden links are passed over, so a caller that needs a certain link checked has to
        // assert first that it is shown.
        if (!link->isHidden()) {
            // A link's own position is relative to its parent, so it is mapped to the pair before
            // the two rectangles are compared.
            const QRect inPair(link->mapTo(&tabs, QPoint(0, 0)), link->size());
            EXPECT_TRUE(tabs.rect().contains(inPair))
                << link->text().toStdString() << " at y " << inPair.y();
        }
    }
}

// The pair is as high as its current row and the strip: a row with a note is taller.
TEST(Tabs, HeightFollowsTheCurrentRow) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    ProductPtr ravenna = device(id::KESTAR_FIRMWARE, "Hall", true);
    ProductPtr dante = device(id::KESTAR_FIRMWARE_DANTE, "dante_Hall", false);
    Window::Tabs tabs(&list, "RAVENNA AES67", ravenna);
    tabs.addTab("Dante", dante);
    tabs.resize(600, tabs.maximumHeight());
    tabs.show();
    // The strip's 24 and a row of 110 without a note make 134. Equal minimum and maximum keep the
    // pair at exactly that height.
    EXPECT_EQ(tabs.minimumHeight(), 134);
    EXPECT_EQ(tabs.maximumHeight(), 134);

    ravenna->setNote("Note: intermediate versions first.");
    rig.core().setProductStatus(ravenna, S::ReadyToDownload);
    rig.core().setProductStatus(dante, S::ReadyToDownload);
    // The note raises the row from 110 to 131, so the pair goes to 131 + 24 = 155. The height of
    // the shown widget has to move along with its limits.
    ASSERT_EQ(tabs.row(0)->maximumHeight(), 131);
    EXPECT_EQ(tabs.minimumHeight(), 155);
    EXPECT_EQ(tabs.maximumHeight(), 155);
    EXPECT_EQ(tabs.height(), 155);
    // Without these two asserts the check below could pass by skipping both links.
    ASSERT_FALSE(tabs.row(0)->actionLink()->isHidden());
    ASSERT_FALSE(tabs.row(0)->downloadOnlyLink()->isHidden());
    expectLinksInside(tabs);

    tabs.setCurrent(1);
    EXPECT_EQ(tabs.maximumHeight(), 134) << "the Dante row has no note";
    EXPECT_EQ(tabs.height(), 134);
    expectLinksInside(tabs);
    tabs.setCurrent(0);
    EXPECT_EQ(tabs.maximumHeight(), 155);
    expectLinksInside(tabs);

    // From another thread the height follows once the row's update has run.
    ravenna->setNote("");
    // The join ends the other thread's work before the wait starts. The pair is then polled while
    // this thread runs events, because widgets may change only on the GUI thread. With the note
    // gone the row is back to 110 and the pair to 134.
    std::thread sync([&] { rig.core().setProductStatus(ravenna, S::UpToDate); });
    sync.join();
    EXPECT_TRUE(fixtures::processEventsUntil([&] { return tabs.maximumHeight() == 134; }));
    EXPECT_EQ(tabs.row(0)->maximumHeight(), 110);
}

// Presses on a fresh pair shown at the given scale; the strip is 24 (scaled) high but answers
// above y = 25 only, unscaled.
TEST(Tabs, PressesOnTheStrip) {
    struct Case {
        const char* what;
        float scale;
        QPoint at;
        Qt::MouseButton button;
        // The index expected after the press. A fresh pair starts at 0, so 0 means that the press
        // changed nothing.
        int current;
    };
    // Across the strip the tab borders do follow the scale: at 1 the second tab starts at x = 100,
    // while at 2 x = 150 is still in the first tab and 250 in the second.
    const Case cases[] = {
        {"second tab", 1.0f, {150, 10}, Qt::LeftButton, 1},
        {"last row of the strip", 1.0f, {150, 24}, Qt::LeftButton, 1},
        {"y = 25", 1.0f, {150, 25}, Qt::LeftButton, 0},
        {"below the strip", 1.0f, {150, 60}, Qt::LeftButton, 0},
        {"left edge of the second tab", 1.0f, {100, 5}, Qt::LeftButton, 1},
        {"right edge of the first tab", 1.0f, {99, 5}, Qt::LeftButton, 0},
        {"past the last tab", 1.0f, {250, 5}, Qt::LeftButton, 0},
        {"right button", 1.0f, {150, 10}, Qt::RightButton, 0},
        {"scale 2, inside the drawn strip", 2.0f, {250, 30}, Qt::LeftButton, 0},
        {"scale 2, second tab", 2.0f, {250, 20}, Qt::LeftButton, 1},
        {"scale 2, still the first tab", 2.0f, {150, 20}, Qt::LeftButton, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the rig and the widgets, so they are built under this factor and, as
        // locals go in reverse order, destroyed before it is put back.
        ScopedScale scale(c.scale);
        fixtures::ListRig rig;
        Window::Central& list = rig.makeList();
        Window::Tabs tabs(&list, "RAVENNA AES67", device(id::VANTO_III_FIRMWARE, "Vanto", true));
        tabs.addTab("Dante", device(id::VANTO_III_FIRMWARE_DANTE, "dante_Vanto", false));
        tabs.resize(scaled(600), tabs.maximumHeight());
        tabs.show();
        // The spies start after show(), so signals from building and showing the rows are not
        // counted.
        QSignalSpy first(tabs.row(0), &Window::Product::signalUpdateUI);
        QSignalSpy second(tabs.row(1), &Window::Product::signalUpdateUI);
        QTest::mousePress(&tabs, c.button, Qt::NoModifier, c.at);
        EXPECT_EQ(tabs.current(), c.current);
        EXPECT_EQ(tabs.row(1)->isVisible(), c.current == 1);
        EXPECT_EQ(tabs.row(0)->isVisible(), c.current == 0);
        EXPECT_EQ(second.count(), c.current == 1 ? 1 : 0) << "the row that comes up is updated";
        EXPECT_EQ(first.count(), 0) << "a press on the current tab emits nothing";
    }
}

TEST(Tabs, SetCurrentIgnoresIndexesWithoutATab) {
    fixtures::ListRig rig;
    Window::Central& list = rig.makeList();
    Window::Tabs tabs(&list, "RAVENNA AES67", device(id::KESTAR_FIRMWARE, "Hall", true));
    tabs.addTab("Dante", device(id::KESTAR_FIRMWARE_DANTE, "dante_Hall", false));
    // The pair has tabs 0 and 1, so these are the nearest indexes on either side. The valid switch
    // afterwards shows that the setter does work.
    for (int index : {2, -1}) {
        tabs.setCurrent(index);
        EXPECT_EQ(tabs.current(), 0);
    }
    tabs.setCurrent(1);
    EXPECT_EQ(tabs.current(), 1);
    EXPECT_EQ(tabs.currentProduct()->name(), std::string("dante_Hall"));
}

// Points just inside each corner tell whether it is square (inside) or rounded (outside).
TEST(RoundedPath, CornersAndRadii) {
    const QRectF box(10, 20, 100, 50);
    struct Case {
        const char* what;
        QRectF rect;
        bool topLeft, topRight, bottomRight, bottomLeft;
        double rx, ry;
        bool squareCorners[4]; // top left, top right, bottom right, bottom left
        QPointF start;
    };
    // A rounded top left corner starts the path on the left edge, ry below the top: 20 + 6 = 26. A
    // square one starts it at the corner itself, (10, 20). Radii of 500 are cut to half the sides,
    // 50 and 25, which gives 20 + 25 = 45. A zero or negative radius on either axis squares every
    // corner.
    const Case cases[] = {
        // clang-format off
        {"all rounded", box, true, true, true, true, 6, 6, {false, false, false, false}, {10, 26}},
        {"none rounded", box, false, false, false, false, 6, 6, {true, true, true, true}, {10, 20}},
        {"tab: top only", box, true, true, false, false, 6, 6, {false, false, true, true}, {10, 26}},
        {"row in a tab: bottom only", box, false, false, true, true, 6, 6, {true, true, false, false}, {10, 20}},
        {"one corner", box, false, true, false, false, 6, 6, {true, false, true, true}, {10, 20}},
        {"radius 0", box, true, true, true, true, 0, 6, {true, true, true, true}, {10, 20}},
        {"negative radius", box, true, true, true, true, 6, -1, {true, true, true, true}, {10, 20}},
        {"radii capped at half", box, true, true, true, true, 500, 500, {false, false, false, false}, {10, 45}},
        {"unequal radii", box, true, true, true, true, 20, 4, {false, false, false, false}, {10, 24}},
        {"not normalised", QRectF(110, 70, -100, -50), true, true, true, true, 6, 6, {false, false, false, false}, {10, 26}},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QPainterPath path;
        roundedPath(path, c.rect, c.topLeft, c.topRight, c.bottomRight, c.bottomLeft, c.rx, c.ry);
        EXPECT_EQ(path.boundingRect(), box);
        // Each point lies 0.3 in from both sides. With radius 6 the top left arc has its centre at
        // (16, 26), about 8.1 from the point, so a rounded corner leaves the point out and a
        // square one takes it in.
        const QPointF corners[] = {{10.3, 20.3}, {109.7, 20.3}, {109.7, 69.7}, {10.3, 69.7}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(path.contains(corners[i]), c.squareCorners[i]) << "corner " << i;
        }
        // An empty path would contain no corner either, so the middle must be inside for the
        // rounded cases to mean something.
        EXPECT_TRUE(path.contains(QPointF(60, 45)));
        ASSERT_GT(path.elementCount(), 0);
        EXPECT_EQ(QPointF(path.elementAt(0)), c.start) << "starts at the top left";
    }

    QPainterPath all;
    roundedPath(all, box, true, true, true, true, 6, 6);
    QPainterPath qt;
    qt.addRoundedRect(box, 6, 6, Qt::AbsoluteSize);
    // Path equality compares the elements in turn, so the arcs and lines must also come in Qt's
    // order and not just cover the same area.
    EXPECT_EQ(all, qt) << "the same shape as Qt's rounded rectangle";
    QPainterPath capped;
    roundedPath(capped, box, true, true, true, true, 500, 500);
    QPainterPath qtCapped;
    qtCapped.addRoundedRect(box, 500, 500, Qt::AbsoluteSize);
    EXPECT_EQ(capped, qtCapped);

    QPainterPath empty;
    // Both calls add to one path, so it stays empty only if neither a zero width nor a zero height
    // draws anything.
    roundedPath(empty, QRectF(10, 10, 0, 40), true, true, true, true, 6, 6);
    roundedPath(empty, QRectF(10, 10, 40, 0), true, true, true, true, 6, 6);
    EXPECT_TRUE(empty.isEmpty());
}

} // namespace
} // namespace zr::portal
