/*
 * Paints rounded backgrounds and fixes widget heights, with radius and height both run through
 * scaled().
 */
#include "WindowSupport.h"

#include "Theme.h"

#include <QPainter>

namespace zr::portal {

void fillRounded(QWidget* widget, std::uint32_t role) {
    // Qt lets a painter open on a widget only during that widget's paint event, so call this from
    // its paintEvent.
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QZRTheme::color(role));
    const float radius = scaled(kCornerRadius);
    painter.drawRoundedRect(QRectF(0, 0, widget->width(), widget->height()), radius, radius,
                            Qt::AbsoluteSize);
}

void setFixedScaledHeight(QWidget* widget, int height) {
    widget->setMinimumHeight(scaled(height));
    widget->setMaximumHeight(scaled(height));
}

} // namespace zr::portal
