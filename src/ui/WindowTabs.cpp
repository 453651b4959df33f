/*
 * Keeps the visibility state of product rows and joins a device's rows under one painted tab
 * strip. A tab pair holds its rows as child widgets, all laid out in the same place below the
 * strip. A press on the strip leads to setCurrent, which swaps the visible row, refits the pair's
 * height and repaints the tabs. A row's signalHeightFixed leads to the same refit, so the pair
 * follows its current row.
 */
#include "WindowProduct.h"

#include "Theme.h"
#include "WindowCentral.h"
#include "WindowSupport.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace zr::portal {

namespace {
constexpr int kTabWidth = 100;
constexpr int kTabHeight = 24;
constexpr int kBackTabInset = 2; // a tab in the back sits lower than the current one
// Presses on the tab strip count above this line, in unscaled pixels.
constexpr int kTabPressBelow = 25;
constexpr int kTabFontPoints = 9;
} // namespace

Window::ProductBase::ProductBase(Window::Central* central) : QWidget(central), central(central) {}

// The two flags are kept apart so that one can change without losing the other: a row removed
// while its group is collapsed stays hidden when the group expands.
void Window::ProductBase::setRemoved(bool removed) {
    removed_ = removed;
    setVisible(shown_ && !removed_);
}

void Window::ProductBase::setShown(bool shown) {
    shown_ = shown;
    setVisible(shown_ && !removed_);
}

void Window::ProductBase::retire() {
    retired_ = true;
    hide();
}

bool Window::ProductBase::isRetired() const {
    const Window::ProductBase* pair = holder();
    return retired_ || (pair && pair->isRetired());
}

bool Window::ProductBase::isGone() const {
    const Window::ProductBase* pair = holder();
    return retired_ || removed_ || (pair && pair->isGone());
}

const Window::ProductBase* Window::ProductBase::holder() const {
    return dynamic_cast<const Window::ProductBase*>(parentWidget());
}

Window::Tabs::Tabs(Window::Central* central, const QString& name, ProductPtr product)
    : ProductBase(central) {
    addTab(name, std::move(product));
    // current_ starts at 0, so the first row is the one to show; fitCurrentRow measures it and
    // therefore has to come after addTab.
    tabs_.front().second->show();
    fitCurrentRow();
}

void Window::Tabs::addTab(const QString& name, ProductPtr product) {
    auto* row = new Window::Product(central, std::move(product));
    row->setRoundTopCorners(false);
    // The row was built as a child of central; the new parent makes the pair its owner and lets
    // holder() find it. The explicit hide keeps it from appearing together with the pair.
    row->setParent(this);
    row->hide();
    // Every update after this one, queued or not, is followed.
    connect(row, &Window::Product::signalHeightFixed, this, [this] { fitCurrentRow(); });
    tabs_.emplace_back(name, row);
    layoutRows();
}

void Window::Tabs::setCurrent(int index) {
    if (index == current_ || index < 0 || index >= count()) {
        return;
    }
    for (int i = 0; i < count(); ++i) {
        Window::Product* row = tabs_[i].second;
        row->setVisible(i == index);
        // isVisible is also false while the pair itself is hidden, so no update is asked for then.
        if (row->isVisible()) {
            emit row->signalUpdateUI();
        }
    }
    // Must precede the refit, which measures the row that current_ names.
    current_ = index;
    fitCurrentRow();
    repaint();
}

void Window::Tabs::fitCurrentRow() {
    const int height = currentRow()->minimumHeight() + scaled(kTabHeight);
    setMinimumHeight(height);
    setMaximumHeight(height);
    layoutRows();
}

ProductPtr Window::Tabs::currentProduct() {
    Window::Product* visible = currentRow();
    return visible ? visible->currentProduct() : nullptr;
}

ProductPtr Window::Tabs::product(int index) {
    Window::Product* found = row(index);
    return found ? found->currentProduct() : nullptr;
}

Window::Product* Window::Tabs::row(int index) {
    return index >= 0 && index < count() ? tabs_[index].second : nullptr;
}

void Window::Tabs::mousePressEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || event->y() >= kTabPressBelow) {
        return;
    }
    const int x = event->x();
    for (int i = 0; i < count(); ++i) {
        // Both edges are scaled from whole offsets, so one tab ends exactly where the next begins:
        // at a scale of 1, x = 99 picks tab 0 and x = 100 tab 1.
        if (scaled(kTabWidth * i) <= x && x < scaled(kTabWidth * i + kTabWidth)) {
            setCurrent(i);
            return;
        }
    }
}

void Window::Tabs::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const float radius = scaled(kCornerRadius);
    for (int i = 0; i < count(); ++i) {
        const bool isCurrent = i == current_;
        // A back tab starts at 2 and is 22 high, the current one starts at 0 and is 24 high, so
        // both end at the row's top.
        const int inset = isCurrent ? 0 : kBackTabInset;
        const QRectF tab(scaled(QRect(kTabWidth * i, inset, kTabWidth, kTabHeight - inset)));
        QPainterPath path;
        roundedPath(path, tab, true, true, false, false, radius, radius);
        painter.fillPath(path, QBrush(QZRTheme::color(isCurrent ? 2 : 9)));
    }
    QFont font = painter.font();
    font.setPointSize(kTabFontPoints);
    painter.setFont(font);
    for (int i = 0; i < count(); ++i) {
        painter.setPen(QZRTheme::color(i == current_ ? 3 : 4));
        painter.drawText(scaled(QRect(kTabWidth * i, 0, kTabWidth, kTabHeight)), Qt::AlignCenter,
                         tabs_[i].first);
    }
}

void Window::Tabs::resizeEvent(QResizeEvent*) {
    layoutRows();
}

void Window::Tabs::layoutRows() {
    for (const auto& tab : tabs_) {
        tab.second->setGeometry(0, scaled(kTabHeight), width(), height() - scaled(kTabHeight));
    }
}

void roundedPath(QPainterPath& path, const QRectF& rect, bool topLeft, bool topRight,
                 bool bottomRight, bool bottomLeft, double xRadius, double yRadius) {
    const QRectF r = rect.normalized();
    if (r.isEmpty()) {
        return;
    }
    // The cap keeps opposite arcs from overlapping: width 8 with radius 6 gives 4, and the two
    // arcs just meet.
    const double rx = std::min(xRadius, r.width() / 2);
    const double ry = std::min(yRadius, r.height() / 2);
    if (rx <= 0 || ry <= 0) {
        path.addRect(r);
        return;
    }
    const double dx = 2 * rx;
    const double dy = 2 * ry;
    const double left = r.left();
    const double top = r.top();
    const double right = r.right();
    const double bottom = r.bottom();
    if (topLeft) {
        // Qt counts angles counterclockwise from three o'clock, so a sweep of -90 runs clockwise,
        // here from the left edge to the top. Each later arcTo first draws a line to its arc's
        // start, which makes the straight edges.
        path.arcMoveTo(left, top, dx, dy, 180);
        path.arcTo(left, top, dx, dy, 180, -90);
    } else {
        path.moveTo(left, top);
    }
    if (topRight) {
        path.arcTo(right - dx, top, dx, dy, 90, -90);
    } else {
        path.lineTo(right, top);
    }
    if (bottomRight) {
        path.arcTo(right - dx, bottom - dy, dx, dy, 0, -90);
    } else {
        path.lineTo(right, bottom);
    }
    if (bottomLeft) {
        path.arcTo(left, bottom - dy, dx, dy, 270, -90);
    } else {
        path.lineTo(left, bottom);
    }
    path.closeSubpath();
}

} // namespace zr::portal
