#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <map>
#include <utility>

class QWidget;

// The application's colour table: roles 0 to 5 come from the application palette at every call,
// higher roles from light/dark pairs registered once. GUI thread only.
class QZRTheme final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(QZRTheme)

public:
    // The process-wide theme pointer; made on first use when create is set.
    static QZRTheme*& instance(bool create);
    static QColor color(std::uint32_t role);
    // Keeps an existing pair: the first registration of a role wins.
    static void setColor(std::uint32_t role, const QColor& light, const QColor& dark);

    // Deletes the theme; a later colour request starts an empty one.
    static void slotApplicationAboutToQuit();

signals:
    void signalThemeChanged();

private:
    QZRTheme() = default;

    std::map<std::uint32_t, std::pair<QColor, QColor>> colors_;
};

// Light window text means a dark desktop.
bool isDarkMode();
// The window's own colour roles, 6 to 9.
void registerWindowColors();

// The font of every widget: "Calibri" 10 (Debian's metric-compatible Carlito stands in).
QFont applicationFont();

// One process-wide factor for every widget size, offset and icon size; 1.0 until set. Values are
// multiplied in single precision and truncated toward zero, each coordinate on its own.
float& scaleFactor();
void setScaleFactor(float value);
int scaled(int v);
float scaled(float v);
QSize scaled(const QSize& s);
QRect scaled(const QRect& r);
void resizeScaled(QWidget* widget, int width, int height);
void setGeometryScaled(QWidget* widget, int x, int y, int width, int height);
int unscaled(int v);
