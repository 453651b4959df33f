/*
 * Answers colour requests by role number and converts widget sizes by one process-wide factor. A
 * colour comes straight from the application palette for the low roles and from the registered
 * table for the others, where the brightness of the palette's window text picks the light or the
 * dark half of the pair.
 */
#include "Theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QWidget>

namespace {
// Role 3's red component above this is light text on a dark desktop.
constexpr int kDarkModeRedAbove = 128;
} // namespace

QZRTheme*& QZRTheme::instance(bool create) {
    static QZRTheme* theme = nullptr;
    if (theme == nullptr && create) {
        theme = new QZRTheme;
    }
    return theme;
}

QColor QZRTheme::color(std::uint32_t role) {
    const QPalette palette = QGuiApplication::palette();
    switch (role) {
    case 0:
        return palette.brush(QPalette::Current, QPalette::Window).color();
    case 1:
    case 2:
        return palette.brush(QPalette::Current, QPalette::Base).color();
    case 3:
    case 4:
    case 5:
        return palette.brush(QPalette::Active, QPalette::WindowText).color();
    default:
        break;
    }
    // A role nobody registered comes out black. The isDarkMode call below asks for role 3, which
    // the switch answers, so the two functions do not recurse endlessly.
    const auto& colors = instance(true)->colors_;
    const auto found = colors.find(role);
    if (found == colors.end()) {
        return QColor(0, 0, 0);
    }
    return isDarkMode() ? found->second.second : found->second.first;
}

void QZRTheme::setColor(std::uint32_t role, const QColor& light, const QColor& dark) {
    instance(true)->colors_.emplace(role, std::make_pair(light, dark));
}

void QZRTheme::slotApplicationAboutToQuit() {
    // A reference to the static pointer itself: clearing it makes the next instance(true) build a
    // new theme instead of returning the deleted one. Registered roles are black until they are
    // registered again.
    QZRTheme*& theme = instance(true);
    delete theme;
    theme = nullptr;
}

bool isDarkMode() {
    // Only red counts, and strictly: 128 is still light mode, 129 is dark.
    return QZRTheme::color(3).red() > kDarkModeRedAbove;
}

void registerWindowColors() {
    QZRTheme::setColor(6, QColor(255, 227, 191), QColor(255, 227, 191)); // message banner
    QZRTheme::setColor(7, QColor(230, 230, 230), QColor(45, 45, 45));    // update summary
    QZRTheme::setColor(8, QColor(230, 230, 230), QColor(40, 40, 40));    // device-family group
    QZRTheme::setColor(9, QColor(210, 210, 210), QColor(18, 18, 18));    // tab in the back
}

QFont applicationFont() {
    QFont font(QStringLiteral("Calibri"), 10);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    return font;
}

float& scaleFactor() {
    static float factor = 1.0f;
    return factor;
}

void setScaleFactor(float value) {
    scaleFactor() = value;
}

int scaled(int v) {
    // At factor 1.25, 15 becomes 18.75 and then 18, and -15 becomes -18.
    return static_cast<int>(static_cast<float>(v) * scaleFactor());
}

float scaled(float v) {
    return v * scaleFactor();
}

QSize scaled(const QSize& s) {
    return QSize(scaled(s.width()), scaled(s.height()));
}

QRect scaled(const QRect& r) {
    // Edges can drift by a pixel: at factor 1.5, x 3 and width 3 give 4 and 4, ending at 8, while
    // scaled(6) is 9.
    return QRect(scaled(r.x()), scaled(r.y()), scaled(r.width()), scaled(r.height()));
}

void resizeScaled(QWidget* widget, int width, int height) {
    widget->resize(scaled(width), scaled(height));
}

void setGeometryScaled(QWidget* widget, int x, int y, int width, int height) {
    widget->setGeometry(scaled(x), scaled(y), scaled(width), scaled(height));
}

int unscaled(int v) {
    // Not an exact inverse, as both directions truncate: at 1.25, 15 scales to 18, which comes
    // back as 14. The factor must not be zero.
    return static_cast<int>(static_cast<float>(v) / scaleFactor());
}
