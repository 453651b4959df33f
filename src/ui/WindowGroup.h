#pragma once

#include "Window.h"

#include "core/Product.h"

#include <QString>
#include <QWidget>

class QVBoxLayout;

namespace zr::portal {

// One device family of the product list: a title bar that folds the family's rows in and out,
// then one row widget per device or application. Found in layouts by a dynamic type test, so no
// meta-object of its own. GUI thread only.
class Window::Group final : public QWidget {
public:
    class Title;

    static constexpr int kCount = 5;

    Group(Window::Central* list, int index);

    // The group index of a product identifier (compared by address); -1 for none.
    static int indexOf(const char* type);
    static QString titleOf(int index);

    Window::Central* list() const { return list_; }
    int index() const { return index_; }
    QVBoxLayout* layout() const { return layout_; }
    Title* title() const { return title_; }

    // Reuses the row of a product with the same name, or the same non-empty serial; else adds a
    // row (a tab pair for a device with a Dante companion). A pair shows the mode the device
    // runs; a device whose Dante capability changed gets the other kind of widget in its place.
    void addProduct(ProductPtr product);
    // Hides the row whose first product is this very product object.
    void removeProduct(ProductPtr product);
    void setExpanded(bool expanded);

private:
    void paintEvent(QPaintEvent* event) override;
    Window::ProductBase* newWidget(const ProductPtr& product);
    void replaceWidget(Window::ProductBase* old, Window::ProductBase* fresh);

    Window::Central* const list_;
    QVBoxLayout* const layout_;
    const int index_;
    Title* const title_;
};

// The group's clickable title bar: an arrow and the family's name.
class Window::Group::Title final : public QWidget {
public:
    Title(Window::Group* group, const QString& text);

    bool isExpanded() const { return expanded_; }
    const QString& text() const { return text_; }

private:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    Window::Group* const group_;
    const QString text_;
    bool expanded_ = true;
};

} // namespace zr::portal
