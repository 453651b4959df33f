/*
 * Checks which picture Manager::icon hands out for a name and which cache it comes from. Contents
 * are compared by pixels with a picture loaded straight from the resources, caching by address:
 * equal pointers mean the same cache entry. The tests switch theme through ScopedDarkMode, which
 * swaps the application palette, while one Manager keeps its caches for the whole test. The order
 * of calls therefore matters, as the first call for a name fixes the size its entry keeps.
 */
#include "Manager.h"

#include "ManagerSupport.h"
#include "Theme.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>

namespace zr::portal {
namespace {

// The picture of resource at the row's icon size, made as the manager makes it.
QImage picture(const char* resource, int side = 96) {
    const int scaledSide = scaled(side);
    return QIcon(QStringLiteral(":/") + QLatin1String(resource))
        .pixmap(QSize(scaledSide, scaledSide))
        .toImage();
}

class ManagerIcons : public ::testing::Test {
protected:
    // The scale factor outlives the test that sets it, so it goes back to 1 here, even after a
    // failed ASSERT.
    ~ManagerIcons() override { setScaleFactor(1.0f); }

    // Declared before the manager, so that the settings and environment variables are in place
    // when the Manager is constructed and outlast it.
    fixtures::ManagerEnvironment environment;
    Manager manager;
};

TEST_F(ManagerIcons, PicturesFollowTheThemeFromCachesOfTheirOwn) {
    const struct {
        const char* name;
        const char* light;
        const char* dark;
    } cases[] = {
        {"ORVEN-FIRMWARE", "ORVEN-FIRMWARE", "ORVEN-FIRMWARE"},
        {"KESTAR-REMOTE-CONTROLLER", "KESTAR-REMOTE-CONTROLLER-LIGHT",
         "KESTAR-REMOTE-CONTROLLER-DARK"},
        {"ZR26-TOOLKIT-CONTROLLER", "ZR26-TOOLKIT-CONTROLLER-LIGHT",
         "ZR26-TOOLKIT-CONTROLLER-DARK"},
        {"TEST-BOTH", "TEST-BOTH", "TEST-BOTH"}, // the plain picture wins over its variants
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPixmap* light = nullptr;
        {
            // The inner block gives the light palette back before the dark one is set; the pointer
            // taken here stays in use for the comparison below.
            fixtures::ScopedDarkMode mode(false);
            light = manager.icon(c.name);
            ASSERT_NE(light, nullptr);
            EXPECT_EQ(light->toImage(), picture(c.light));
            EXPECT_EQ(manager.icon(c.name), light);
        }
        fixtures::ScopedDarkMode mode(true);
        const QPixmap* dark = manager.icon(c.name);
        ASSERT_NE(dark, nullptr);
        // Must hold even for ORVEN-FIRMWARE, whose light and dark pictures have the same pixels:
        // only separate caches give two addresses.
        EXPECT_NE(dark, light);
        EXPECT_EQ(dark->toImage(), picture(c.dark));
        EXPECT_EQ(manager.icon(c.name), dark);
    }
}

TEST_F(ManagerIcons, DanteCompanionsShowTheirDevicesPicture) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        fixtures::ScopedDarkMode mode(dark);
        EXPECT_EQ(manager.icon("ZR26-FIRMWARE-DANTE"), manager.icon("ZR26-FIRMWARE"));
        // A repeated ending goes completely: KESTAR-FIRMWARE-DANTE-DANTE shares the entry of
        // KESTAR-FIRMWARE.
        EXPECT_EQ(manager.icon("KESTAR-FIRMWARE-DANTE-DANTE"), manager.icon("KESTAR-FIRMWARE"));
    }
    // Only a name that ends with it is shortened.
    const QPixmap* inside = manager.icon("ZR26-FIRMWARE-DANTE-X");
    EXPECT_NE(inside, manager.icon("ZR26-FIRMWARE"));
    EXPECT_TRUE(inside->isNull());
}

TEST_F(ManagerIcons, SizedCallUsesTheLightCacheWhateverTheTheme) {
    {
        fixtures::ScopedDarkMode mode(false);
        const QPixmap* row = manager.icon("ORVEN-FIRMWARE");
        // The name alone finds the entry, so the 16 x 16 asked for has no effect on a picture
        // already made at 96 x 96.
        const QPixmap* sized = manager.icon("ORVEN-FIRMWARE", 16, 16);
        EXPECT_EQ(sized, row) << "the entry already cached, at the size it was made with";
        EXPECT_EQ(sized->size(), QSize(96, 96));
    }
    fixtures::ScopedDarkMode mode(true);
    // In dark mode the plain call fills the dark cache, so the sized call finds no light entry and
    // makes one at 16 x 16.
    const QPixmap* darkRow = manager.icon("theme_arrow_down");
    const QPixmap* arrow = manager.icon("theme_arrow_down", 16, 16);
    EXPECT_NE(arrow, darkRow);
    EXPECT_EQ(arrow->size(), QSize(16, 16));
    EXPECT_EQ(arrow->toImage(), picture("theme_arrow_down", 16));
    EXPECT_EQ(manager.icon("theme_arrow_down"), darkRow);
    {
        fixtures::ScopedDarkMode light(false);
        EXPECT_EQ(manager.icon("theme_arrow_down"), arrow) << "one light cache for both calls";
    }
    // No light or dark variant is looked for.
    EXPECT_TRUE(manager.icon("KESTAR-REMOTE-CONTROLLER", 16, 16)->isNull());
}

TEST_F(ManagerIcons, PicturesAreMadeAtTheScaledSize) {
    setScaleFactor(2.0f);
    // Sizes are multiplied by the factor: 96 becomes 192 and 16 becomes 32. The factor is set
    // before the first call because cached pictures keep their size.
    EXPECT_EQ(manager.icon("KESTAR-FIRMWARE")->size(), QSize(192, 192));
    EXPECT_EQ(manager.icon("theme_light_arrow_right", 16, 16)->size(), QSize(32, 32));
}

TEST_F(ManagerIcons, MissingPictureIsEmptyAndCached) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        fixtures::ScopedDarkMode mode(dark);
        const QPixmap* missing = manager.icon("NO-SUCH-PRODUCT");
        ASSERT_NE(missing, nullptr);
        EXPECT_TRUE(missing->isNull());
        EXPECT_EQ(manager.icon("NO-SUCH-PRODUCT"), missing);
        // A null name still yields a pointer that can be dereferenced, as a missing picture does.
        ASSERT_NE(manager.icon(nullptr), nullptr);
        EXPECT_TRUE(manager.icon("")->isNull());
    }
    const QPixmap* sized = manager.icon("NO-SUCH-ARROW", 16, 16);
    ASSERT_NE(sized, nullptr);
    EXPECT_TRUE(sized->isNull());
}

} // namespace
} // namespace zr::portal
