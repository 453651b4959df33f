/*
 * Keeps the rows of one device family under a clickable title and decides which row a product
 * belongs to. addProduct refreshes the row that already shows the device, swaps it if the device
 * now needs the other kind of widget, or appends a new one. removeProduct only marks a row as
 * removed, so a device that returns finds its old row and place again. A click on the title flips
 * its state and passes it through setExpanded to the rows.
 */
#include "WindowGroup.h"

#include "Theme.h"
#include "WindowCentral.h"
#include "WindowProduct.h"
#include "WindowSupport.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cstring>

namespace zr::portal {

namespace {
constexpr int kTitleHeight = 18;
constexpr int kTitleTextX = 24;
constexpr int kArrowSize = 16;

struct Family {
    const char* title;
    std::vector<const char*> types;
};

// A family's position here is its group index, and groupFor makes Group::kCount groups. A family
// added here needs a higher kCount as well, or its index has no group widget and its products are
// not listed.
const std::vector<Family>& families() {
    static const std::vector<Family> table = {
        {"VELMORA+KESTAR",
         {id::KESTAR_FIRMWARE, id::KESTAR_FIRMWARE_DANTE, id::KESTAR_REMOTE_CONTROLLER}},
        {"ZR26", {id::ZR26_FIRMWARE, id::ZR26_FIRMWARE_DANTE, id::ZR26_TOOLKIT_CONTROLLER}},
        {"VELMORA+VANTO",
         {id::VANTO_FIRMWARE, id::RUVADODUV_FIRMWARE, id::RUVADODUV_FIRMWARE_DANTE,
          id::VANTO_III_FIRMWARE, id::VANTO_III_FIRMWARE_DANTE}},
        {"VELMORA+ORVEN", {id::ORVEN_FIRMWARE}},
        {"VELMORA NETWORKING TOOLS", {id::VAZUZIROVAD, id::TRAVIK}},
    };
    return table;
}

std::vector<Window::ProductBase*> rowsOf(QVBoxLayout* layout) {
    return widgetsOf<Window::ProductBase>(layout);
}

// An empty serial must not count as a match, or products without one would all share the first
// such row.
bool isSameDevice(const ProductPtr& shown, const ProductPtr& product) {
    if (std::strcmp(shown->name(), product->name()) == 0) {
        return true;
    }
    // A device that comes back under another instance name.
    const std::string serial = shown->serial();
    return !serial.empty() && serial == product->serial();
}
} // namespace

Window::Group::Group(Window::Central* list, int index)
    : QWidget(list), list_(list), layout_(new QVBoxLayout(this)), index_(index),
      title_(new Title(this, titleOf(index))) {
    layout_->setAlignment(Qt::AlignTop);
    layout_->addWidget(title_);
}

int Window::Group::indexOf(const char* type) {
    const std::vector<Family>& table = families();
    for (size_t i = 0; i < table.size(); ++i) {
        for (const char* member : table[i].types) {
            // Compares addresses, not text: an equal string stored elsewhere yields -1, so callers
            // must pass the id constants themselves.
            if (member == type) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

QString Window::Group::titleOf(int index) {
    const std::vector<Family>& table = families();
    return index >= 0 && index < static_cast<int>(table.size())
               ? QString::fromLatin1(table[index].title)
               : QString();
}

void Window::Group::addProduct(ProductPtr product) {
    const ProductPtr companion = product->dante();
    for (Window::ProductBase* widget : rowsOf(layout_)) {
        const ProductPtr first = widget->product(0);
        if (!first || !isSameDevice(first, product)) {
            continue;
        }
        auto* tabs = dynamic_cast<Window::Tabs*>(widget);
        // True when exactly one of the two is null. A companion with a plain row gives false !=
        // true, so the row is replaced; a companion with a tab pair gives false != false, so the
        // pair is reused.
        if (!companion != !tabs) {
            // The device gained or lost its Dante capability: only the other kind of widget can
            // show it.
            replaceWidget(widget, newWidget(product));
            return;
        }
        // The products are set before the signal below, because slotUpdateUI reads the row's
        // product when it runs. Clearing the removed mark brings back a row that removeProduct had
        // hidden.
        widget->row(0)->setProduct(product);
        widget->setRemoved(false);
        if (tabs) {
            tabs->row(1)->setProduct(companion);
            tabs->setCurrent(companion->isActive() ? 1 : 0);
        }
        emit widget->currentRow()->signalUpdateUI();
        return;
    }
    layout_->addWidget(newWidget(product));
    update();
}

// The row is created with the list as parent; adding it to layout_ then makes this group its
// parent.
Window::ProductBase* Window::Group::newWidget(const ProductPtr& product) {
    const ProductPtr companion = product->dante();
    if (!companion) {
        return new Window::Product(list_, product);
    }
    auto* tabs = new Window::Tabs(list_, kRavenna, product);
    tabs->addTab(kDante, companion);
    if (companion->isActive()) {
        tabs->setCurrent(1);
    }
    return tabs;
}

void Window::Group::replaceWidget(Window::ProductBase* old, Window::ProductBase* fresh) {
    // The new widget goes in while the old one still marks the place, so the order of the rows is
    // kept. removeWidget takes the old one out of the layout without deleting it, which is left to
    // retire, and later searches through rowsOf no longer meet it.
    layout_->insertWidget(layout_->indexOf(old), fresh);
    layout_->removeWidget(old);
    fresh->setShown(old->isShown());
    list_->retire(old);
    update();
}

void Window::Group::removeProduct(ProductPtr product) {
    for (Window::ProductBase* widget : rowsOf(layout_)) {
        // Compares objects, not names: if the row has already been given a newer product for the
        // same device, a late removal of the old object leaves it alone.
        if (widget->product(0) == product) {
            widget->setRemoved(true);
            break;
        }
    }
    update();
}

void Window::Group::setExpanded(bool expanded) {
    for (Window::ProductBase* widget : rowsOf(layout_)) {
        widget->setShown(expanded);
    }
}

void Window::Group::paintEvent(QPaintEvent*) {
    fillRounded(this, 8);
}

Window::Group::Title::Title(Window::Group* group, const QString& text)
    : QWidget(group), group_(group), text_(text) {
    setFixedScaledHeight(this, kTitleHeight);
}

void Window::Group::Title::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // The state flips before the repaint, since paintEvent picks the arrow from it.
    expanded_ = !expanded_;
    group_->setExpanded(expanded_);
    repaint();
}

void Window::Group::Title::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (Window::ICallbacks* callbacks = group_->list()->callbacks()) {
        const bool dark = isDarkMode();
        const char* name = expanded_ ? (dark ? "theme_arrow_down" : "theme_light_arrow_down")
                                     : (dark ? "theme_arrow_right" : "theme_light_arrow_right");
        if (const QPixmap* arrow = callbacks->icon(name, kArrowSize, kArrowSize)) {
            painter.drawPixmap(0, scaled(1), *arrow);
        }
    }
    QFont bold;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(QZRTheme::color(3));
    // The text starts at 24 whether or not an arrow was drawn, which leaves 8 units beside the 16
    // wide arrow.
    painter.drawText(QRect(scaled(kTitleTextX), 0, width(), height()), Qt::AlignTop | Qt::AlignLeft,
                     text_);
}

} // namespace zr::portal
