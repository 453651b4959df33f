#pragma once

// Small pieces the product list's widgets share. GUI thread.

#include <QLayout>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace zr::portal {

// The corner radius of the list's rounded shapes, before scaling.
constexpr float kCornerRadius = 6.0f;

// The two network modes of a firmware product, as its tabs name them.
constexpr const char* kRavenna = "RAVENNA AES67";
constexpr const char* kDante = "Dante";

// The widgets of layout that are a Widget, in order.
template <typename Widget>
std::vector<Widget*> widgetsOf(QLayout* layout) {
    std::vector<Widget*> found;
    for (int i = 0; i < layout->count(); ++i) {
        if (auto* widget = dynamic_cast<Widget*>(layout->itemAt(i)->widget())) {
            found.push_back(widget);
        }
    }
    return found;
}

// Fills the whole widget as a rounded rectangle (corner radius 6, scaled) in a theme colour.
void fillRounded(QWidget* widget, std::uint32_t role);

// Fixes the height at height, scaled.
void setFixedScaledHeight(QWidget* widget, int height);

} // namespace zr::portal
