/*
 * Checks the pictures and the style sheet built into the program as Qt resources. The first two
 * tests walk the kPictures table, turn each name into a path with resource, and check the size,
 * depth and alpha of what loads. The others look at names: which must exist, which must not, and
 * whether the style sheet's references lead anywhere. A new picture is covered by the first two
 * tests once it has a row in the table.
 */
#include "Theme.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>

#include <set>

namespace {

// The kind decides what a picture must satisfy: arrows are asked for in the small box, icons and
// logos in the large one, and a logo must also reach the box's full width.
enum class Kind { Icon, Logo, Arrow };

struct Picture {
    const char* name;
    Kind kind;
};

// clang-format off
const Picture kPictures[] = {
    {"KESTAR-FIRMWARE", Kind::Icon},       {"ZR26-FIRMWARE", Kind::Icon},
    {"VANTO-FIRMWARE", Kind::Icon},        {"RUVADODUV-FIRMWARE", Kind::Icon},
    {"VANTO-III-FIRMWARE", Kind::Icon},    {"ORVEN-FIRMWARE", Kind::Icon},
    {"VELMORA-AUDIO-DEVICE", Kind::Icon},  {"REDAZERA", Kind::Icon},
    {"VAZUZIROVAD", Kind::Icon},           {"TRAVIK", Kind::Icon},
    {"KESTAR-REMOTE-CONTROLLER-LIGHT", Kind::Icon}, {"KESTAR-REMOTE-CONTROLLER-DARK", Kind::Icon},
    {"ZR26-TOOLKIT-CONTROLLER-LIGHT", Kind::Icon},  {"ZR26-TOOLKIT-CONTROLLER-DARK", Kind::Icon},
    {"LOGO-RAVENNA-LIGHT", Kind::Logo},    {"LOGO-RAVENNA-DARK", Kind::Logo},
    {"LOGO-DANTE-LIGHT", Kind::Logo},      {"LOGO-DANTE-DARK", Kind::Logo},
    {"theme_arrow_down", Kind::Arrow},     {"theme_arrow_right", Kind::Arrow},
    {"theme_light_arrow_down", Kind::Arrow}, {"theme_light_arrow_right", Kind::Arrow},
    {"theme_arrow_up", Kind::Arrow},       {"theme_arrow_left", Kind::Arrow},
    {"theme_arrow_up_right", Kind::Arrow}, {"theme_arrow_down_disabled", Kind::Arrow},
    {"theme_arrow_up_disabled", Kind::Arrow}, {"theme_arrow_left_disabled", Kind::Arrow},
};
// clang-format on

QString resource(const char* name) {
    return QStringLiteral(":/") + QLatin1String(name);
}

class ResourcesTest : public ::testing::Test {
protected:
    ~ResourcesTest() override { setScaleFactor(1.0f); }
};

// The window asks product icons and logos for scaled(96 × 96) and arrows for scaled(16 × 16);
// QIcon never scales a picture up, so each must fill that box at every factor in use.
TEST_F(ResourcesTest, EveryPictureFillsTheBoxTheWindowAsksFor) {
    for (float factor : {1.0f, 1.5f, 2.0f}) {
        setScaleFactor(factor);
        for (const Picture& picture : kPictures) {
            SCOPED_TRACE(testing::Message() << picture.name << " at " << factor);
            const QSize box = scaled(picture.kind == Kind::Arrow ? QSize(16, 16) : QSize(96, 96));
            const QPixmap pixmap = QIcon(resource(picture.name)).pixmap(box);
            ASSERT_FALSE(pixmap.isNull());
            const QSize got = pixmap.size();
            // The aspect ratio is kept, so only one side has to reach the box: a picture of 192 ×
            // 96 in a box of 96 × 96 comes out as 96 × 48. The two checks below keep the other
            // side within it.
            EXPECT_TRUE(got.width() == box.width() || got.height() == box.height())
                << got.width() << "x" << got.height();
            EXPECT_LE(got.width(), box.width());
            EXPECT_LE(got.height(), box.height());
            if (picture.kind == Kind::Logo) {
                EXPECT_EQ(got.width(), box.width()); // a wide mark spans the box
            }
        }
    }
}

TEST_F(ResourcesTest, PicturesAreEightBitsPerChannelWithAlpha) {
    for (const Picture& picture : kPictures) {
        SCOPED_TRACE(picture.name);
        const QImage image(resource(picture.name));
        ASSERT_FALSE(image.isNull());
        EXPECT_TRUE(image.hasAlphaChannel());
        // Four channels of 8 bits make 32. A palette picture would load with a depth of 8 and one
        // of 16 bits per channel with 64.
        EXPECT_EQ(image.depth(), 32);
        // The limits are the boxes at factor 2, the largest tested above: 2 × 16 = 32 and 2 × 96 =
        // 192. Even the shorter side must reach them.
        EXPECT_GE(qMin(image.width(), image.height()), picture.kind == Kind::Arrow ? 32 : 192);
    }
}

TEST_F(ResourcesTest, ModeDependentIconsExistOnlyAsTheirPair) {
    for (const char* name : {"KESTAR-REMOTE-CONTROLLER", "ZR26-TOOLKIT-CONTROLLER"}) {
        SCOPED_TRACE(name);
        // With no picture under the bare name, a caller that forgets the suffix gets nothing
        // rather than an icon for the wrong mode.
        EXPECT_FALSE(QFile::exists(resource(name)));
        EXPECT_TRUE(QFile::exists(resource(name) + QStringLiteral("-LIGHT")));
        EXPECT_TRUE(QFile::exists(resource(name) + QStringLiteral("-DARK")));
    }
    const QImage vanto(resource("VANTO-FIRMWARE"));
    EXPECT_EQ(QImage(resource("RUVADODUV-FIRMWARE")), vanto);
    EXPECT_EQ(QImage(resource("VANTO-III-FIRMWARE")), vanto);
}

TEST_F(ResourcesTest, StyleSheetNamesOnlyPicturesOfTheCatalogue) {
    QFile file(resource("zr_dark_theme"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString sheet = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(sheet.contains(QLatin1String("QScrollBar")));
    // Two images the sheet names are knowingly absent; Qt draws nothing for them.
    const std::set<QString> absent = {QStringLiteral(":/theme_arrow_right_disabled"),
                                      QStringLiteral(":/qss_icons/rc/window_grip.png")};
    // Captures the path without the parentheses: url(:/theme_arrow_up) gives :/theme_arrow_up.
    // Only unquoted resource paths match.
    const QRegularExpression url(QStringLiteral("url\\((:/[^)]+)\\)"));
    int named = 0;
    for (auto match = url.globalMatch(sheet); match.hasNext();) {
        const QString path = match.next().captured(1);
        SCOPED_TRACE(path.toStdString());
        // Works both ways: a path outside absent must exist, and one listed there must not, so
        // adding such a picture means taking it off the list.
        EXPECT_EQ(QFile::exists(path), absent.count(path) == 0);
        ++named;
    }
    // Without this, a pattern that matched nothing would let the test pass unchecked.
    EXPECT_GT(named, 0);
}

} // namespace
