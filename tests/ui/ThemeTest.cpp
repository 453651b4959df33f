/*
 * Checks the theme's colour table, the scaling helpers and the application font against fixed
 * numbers. Registered roles hold a pair of colours, and a lookup picks one of them by the palette
 * in force at that moment, while the low roles come straight from the palette. Theme, palette and
 * scale factor are shared by the whole process, so the tests go through a fixture that clears or
 * restores them, and a test that needs the window colours has to register them itself.
 */
#include "Theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QPalette>
#include <QWidget>

namespace {

// Each test starts from an empty theme, the scale factor 1.0 and the palette it found.
class ThemeTest : public ::testing::Test {
protected:
    // The palette is copied before the test body can change it, so the destructor puts back
    // exactly what was found.
    ThemeTest() : palette_(QApplication::palette()) { QZRTheme::slotApplicationAboutToQuit(); }
    ~ThemeTest() override {
        QZRTheme::slotApplicationAboutToQuit();
        QApplication::setPalette(palette_);
        setScaleFactor(1.0f);
    }

    static void setWindowText(const QColor& colour) {
        QPalette palette = QApplication::palette();
        palette.setColor(QPalette::WindowText, colour);
        QApplication::setPalette(palette);
    }

private:
    QPalette palette_;
};

const QColor kBlack(0, 0, 0);

TEST_F(ThemeTest, WindowColoursFollowTheDesktopsLightness) {
    // The expected modes follow the red channel of the text colour: 129, 0, 0 counts as dark mode,
    // while grey 128 and cyan, with red 0, count as light.
    struct Case {
        QColor windowText;
        bool dark;
        QColor banner, summary, group, backTab;
    };
    // clang-format off
    const Case cases[] = {
        {QColor(200, 200, 200), true,  QColor(255, 227, 191), QColor(45, 45, 45),    QColor(40, 40, 40),    QColor(18, 18, 18)},
        {QColor(129, 0, 0),     true,  QColor(255, 227, 191), QColor(45, 45, 45),    QColor(40, 40, 40),    QColor(18, 18, 18)},
        {QColor(128, 128, 128), false, QColor(255, 227, 191), QColor(230, 230, 230), QColor(230, 230, 230), QColor(210, 210, 210)},
        {QColor(0, 255, 255),   false, QColor(255, 227, 191), QColor(230, 230, 230), QColor(230, 230, 230), QColor(210, 210, 210)},
    };
    // clang-format on
    registerWindowColors();
    // The colours were registered once, before the loop, so each pass shows that the light or dark
    // value is chosen at lookup and not at registration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowText.name().toStdString());
        setWindowText(c.windowText);
        EXPECT_EQ(isDarkMode(), c.dark);
        EXPECT_EQ(QZRTheme::color(6), c.banner);
        EXPECT_EQ(QZRTheme::color(7), c.summary);
        EXPECT_EQ(QZRTheme::color(8), c.group);
        EXPECT_EQ(QZRTheme::color(9), c.backTab);
        EXPECT_EQ(QZRTheme::color(7).alpha(), 255);
    }
}

TEST_F(ThemeTest, LowRolesComeFromThePaletteAtEveryCall) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, QColor(1, 2, 3));
    palette.setColor(QPalette::Base, QColor(4, 5, 6));
    palette.setColor(QPalette::WindowText, QColor(7, 8, 9));
    QApplication::setPalette(palette);
    // Indexed by role: 0 is Window, 1 and 2 are Base, 3 to 5 are WindowText.
    const QColor expected[] = {QColor(1, 2, 3), QColor(4, 5, 6), QColor(4, 5, 6),
                               QColor(7, 8, 9), QColor(7, 8, 9), QColor(7, 8, 9)};
    for (std::uint32_t role = 0; role < 6; ++role) {
        SCOPED_TRACE(role);
        EXPECT_EQ(QZRTheme::color(role), expected[role]);
    }
    // A second palette change with nothing registered in between would expose a cached colour.
    setWindowText(QColor(10, 11, 12));
    EXPECT_EQ(QZRTheme::color(3), QColor(10, 11, 12));
}

TEST_F(ThemeTest, RolesWithoutAnEntryAreOpaqueBlack) {
    EXPECT_EQ(QZRTheme::color(6), kBlack); // before registration
    registerWindowColors();
    // 10 is the first number after the roles 6 to 9 that get window colours; the last value is the
    // largest a role can hold.
    for (std::uint32_t role : {10u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(role);
        EXPECT_EQ(QZRTheme::color(role), kBlack);
        EXPECT_EQ(QZRTheme::color(role).alpha(), 255);
    }
}

TEST_F(ThemeTest, TheFirstRegistrationOfARoleStays) {
    // Black text selects light mode, so the first colour of each pair is the one expected below.
    setWindowText(QColor(0, 0, 0));
    registerWindowColors();
    // Role 7 is already taken, so neither this pair nor the second registration may replace its
    // 230 grey. Role 11 below is still free and accepts the same pair.
    QZRTheme::setColor(7, QColor(1, 1, 1), QColor(2, 2, 2));
    registerWindowColors();
    EXPECT_EQ(QZRTheme::color(7), QColor(230, 230, 230));
    QZRTheme::setColor(11, QColor(1, 1, 1), QColor(2, 2, 2));
    EXPECT_EQ(QZRTheme::color(11), QColor(1, 1, 1));
}

TEST_F(ThemeTest, AboutToQuitDropsTheTable) {
    registerWindowColors();
    ASSERT_NE(QZRTheme::instance(false), nullptr);
    QZRTheme::slotApplicationAboutToQuit();
    // With false, instance only reports whether a theme exists. The colour lookup that follows
    // creates one, which is why the order of these checks matters.
    EXPECT_EQ(QZRTheme::instance(false), nullptr);
    EXPECT_EQ(QZRTheme::color(8), kBlack);
    EXPECT_NE(QZRTheme::instance(false), nullptr); // a fresh, empty theme
    registerWindowColors();
    EXPECT_NE(QZRTheme::color(8), kBlack);
}

TEST_F(ThemeTest, ScalingTruncatesEachValueOnItsOwn) {
    // Fractions are cut towards zero, not rounded or floored: at 1.5, 7 gives 10.5 and so 10, -7
    // gives -10, and unscaling 7 gives 4.67 and so 4. A rectangle's x, y, width and height are
    // each cut separately, so -3, 5, 7, 1 becomes -4, 7, 10, 1.
    struct Case {
        float factor;
        int in, out, unscaledOut;
        QRect rect, scaledRect;
    };
    // clang-format off
    const Case cases[] = {
        {1.0f,  7,  7,  7, QRect(1, 1, 3, 3),    QRect(1, 1, 3, 3)},
        {1.5f,  7, 10,  4, QRect(1, 1, 3, 3),    QRect(1, 1, 4, 4)},
        {1.5f, -7, -10, -4, QRect(-3, 5, 7, 1),  QRect(-4, 7, 10, 1)},
        {1.5f, 10, 15,  6, QRect(0, 0, 0, 0),    QRect(0, 0, 0, 0)},
        {2.0f, 14, 28,  7, QRect(14, 14, 532, 56), QRect(28, 28, 1064, 112)},
        {1.25f, 3,  3,  2, QRect(3, 3, 3, 3),    QRect(3, 3, 3, 3)},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.factor << " " << c.in);
        setScaleFactor(c.factor);
        EXPECT_EQ(scaleFactor(), c.factor);
        EXPECT_EQ(scaled(c.in), c.out);
        EXPECT_EQ(unscaled(c.in), c.unscaledOut);
        // The float overload keeps the fraction that the int overload drops.
        EXPECT_FLOAT_EQ(scaled(static_cast<float>(c.in)), c.in * c.factor);
        EXPECT_EQ(scaled(QSize(c.in, c.in)), QSize(c.out, c.out));
        EXPECT_EQ(scaled(c.rect), c.scaledRect);
    }
}

TEST_F(ThemeTest, WidgetSizesFollowTheFactor) {
    setScaleFactor(1.5f);
    QWidget parent;
    // Being a child, the widget is placed by its own geometry with no window manager involved, and
    // the parent deletes it. At 1.5 the width 101 becomes 151.5 and is cut to 151.
    auto* widget = new QWidget(&parent);
    resizeScaled(widget, 101, 7);
    EXPECT_EQ(widget->size(), QSize(151, 10));
    setGeometryScaled(widget, 1, -7, 3, 9);
    EXPECT_EQ(widget->geometry(), QRect(1, -10, 4, 13));
}

// The maker's font is not on Linux; its metric-compatible stand-in must be what widgets get.
TEST_F(ThemeTest, TheApplicationFontResolvesToCarlito) {
    const QFont font = applicationFont();
    EXPECT_EQ(font.family(), "Calibri");
    EXPECT_EQ(font.pointSize(), 10);
    EXPECT_EQ(font.weight(), QFont::Normal);
    EXPECT_FALSE(font.italic());
    EXPECT_EQ(font.styleHint(), QFont::Monospace);
    EXPECT_EQ(font.styleStrategy(), QFont::PreferDefault);
    // QFont only repeats what was asked for; QFontInfo tells which installed font was matched, so
    // this part depends on the fonts of the machine.
    const QFontInfo resolved(font);
    EXPECT_EQ(resolved.family(), "Carlito");
    EXPECT_EQ(resolved.pointSize(), 10);
}

} // namespace
