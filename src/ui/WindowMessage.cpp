/*
 * Implements the strips that stand among the rows: the sync banner, the count of outstanding
 * updates and a divider. Banner texts pass through signalShow, so a caller on another thread gets
 * its text shown on the GUI thread; a delayed hide only sets the list's hideCountdown, which the
 * list's timer works off. The update summary keeps no tally of its own: each signalUpdateUI makes
 * it count afresh in the engine. Its link handler acts by sending "Update" to the rows, as if each
 * had been clicked.
 */
#include "WindowMessage.h"

#include "DesktopServices.h"
#include "Theme.h"
#include "WindowCentral.h"
#include "WindowGroup.h"
#include "WindowProduct.h"
#include "WindowSupport.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace zr::portal {

namespace {
constexpr int kBarHeight = 28;
constexpr int kTallBarHeight = 42; // a text of two lines
constexpr int kTextInset = 14;
constexpr int kSeparatorPixels = 14;
} // namespace

Window::Message::Message(Window::Central* list)
    : QWidget(list), list_(list), textLabel_(new QLabel(this)), linkLabel_(new QLabel(this)) {
    textLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Error texts and dates only; never markup.
    textLabel_->setTextFormat(Qt::PlainText);
    QPalette palette = textLabel_->palette();
    // Set for all three groups, or the text would change colour when the window loses focus or is
    // disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::WindowText, Qt::black);
    }
    textLabel_->setPalette(palette);
    linkLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    linkLabel_->setTextFormat(Qt::RichText);
    connect(this, &Message::signalShow, this, &Message::slotShow);
    connect(linkLabel_, &QLabel::linkActivated, this, &Message::slotLinkClicked);
}

void Window::Message::showText(const QString& text) {
    showText(text, QStringLiteral("<a href=\"Hide\">Hide</a>"));
}

void Window::Message::showText(const QString& text, const QString& link) {
    emit signalShow(true, text, link);
}

void Window::Message::hideAfter(int milliseconds) {
    if (milliseconds == 0) {
        emit signalShow(false, QString(), QString());
    } else {
        // Nothing is hidden yet; Central::onTimer does that when the count reaches 0. A negative
        // value starts no countdown, since the timer counts only values above 0.
        list_->hideCountdown = milliseconds;
    }
}

void Window::Message::slotShow(bool visible, const QString& text, const QString& link) {
    if (!visible) {
        hide();
        return;
    }
    // A new text outlives an earlier countdown: an error shown just after a success stays.
    list_->hideCountdown = -1;
    // A sync error shown with the date of the local file contains a line break and gets 42 units;
    // one without it gets 28.
    setFixedScaledHeight(this, text.contains(QLatin1Char('\n')) ? kTallBarHeight : kBarHeight);
    textLabel_->setText(text);
    linkLabel_->setText(styleLinks(link));
    show();
}

void Window::Message::slotLinkClicked(const QString& link) {
    if (link == QLatin1String("Hide")) {
        hideAfter(0);
    } else if (link == QLatin1String("ReSync")) {
        // The label is changed directly, which keeps the bar's height, and the link goes away so
        // that it cannot be clicked again while the retry runs. The refetch flag is set before
        // sync so that it is in place when the pass starts.
        textLabel_->setText(tr("Retrying..."));
        linkLabel_->clear();
        list_->core()->setForceRefetch();
        list_->core()->sync();
    }
}

void Window::Message::resizeEvent(QResizeEvent*) {
    // Both labels span the bar and overlap, one aligned left and the other right. The link label
    // was created later and so lies on top, where it receives the clicks.
    textLabel_->setGeometry(scaled(kTextInset), 0, width(), height());
    linkLabel_->setGeometry(0, 0, width() - scaled(kTextInset), height());
}

void Window::Message::paintEvent(QPaintEvent*) {
    fillRounded(this, 6);
}

Window::All::All(Window::Central* list)
    : QWidget(list), list_(list), core_(list->core()), label_(new QLabel(this)) {
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setFixedScaledHeight(this, kBarHeight);
    connect(this, &All::signalUpdateUI, this, &All::slotUpdateUI);
    // Comes last, so that a notification arriving at once from another thread finds the signal
    // already connected.
    core_->addListener(this);
}

Window::All::~All() {
    core_->removeListener(this);
}

void Window::All::productAdded(Core*, ProductPtr) {
    emit signalUpdateUI();
}

void Window::All::productRemoved(Core*, ProductPtr) {
    emit signalUpdateUI();
}

void Window::All::productStatusChanged(Core*, const char*) {
    emit signalUpdateUI();
}

void Window::All::slotUpdateUI() {
    int firmware = 0;
    int software = 0;
    int total = 0;
    core_->countUpdates(firmware, software, total);
    if (total < 1) {
        hide();
        return;
    }
    label_->setText(tr("Firmware(%1) / Software(%2): Total %3 products require update")
                        .arg(firmware)
                        .arg(software)
                        .arg(total));
    show();
}

void Window::All::slotLinkClicked(const QString&) {
    // A row's handler may run a nested event loop, in which a widget listed here is replaced.
    const Window::Central::HandlerScope handling(list_);
    for (Window::Group* group : widgetsOf<Window::Group>(list_->listLayout())) {
        for (const bool firmwarePass : {true, false}) {
            for (Window::ProductBase* widget : widgetsOf<Window::ProductBase>(group->layout())) {
                // The rows were collected before this pass began, so one replaced while an earlier
                // row's dialog was open is still among them. The scope above keeps its memory
                // valid, and this test skips it.
                if (widget->isGone()) {
                    continue;
                }
                const ProductPtr shown = widget->currentProduct();
                // Each product matches just one of the two passes. The current product is read
                // again in each pass, since a handler may have changed it.
                if (shown && shown->updateAvailable() && shown->isFirmware() == firmwarePass) {
                    widget->currentRow()->slotLinkClicked(QStringLiteral("Update"));
                }
            }
        }
    }
    // Hidden without a new count; the next signalUpdateUI shows it again if at least one update
    // remains.
    hide();
}

void Window::All::resizeEvent(QResizeEvent*) {
    label_->setGeometry(scaled(kTextInset), 0, width(), height());
}

void Window::All::paintEvent(QPaintEvent*) {
    fillRounded(this, 7);
}

Window::Separator::Separator(QWidget* parent) : QWidget(parent) {
    setFixedScaledHeight(this, kBarHeight);
}

void Window::Separator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont font;
    font.setPixelSize(scaled(kSeparatorPixels));
    painter.setFont(font);
    painter.setPen(QZRTheme::color(3));
    painter.drawText(QRect(scaled(28), scaled(7), width(), height()), Qt::AlignLeft,
                     tr("All Products"));
    painter.setPen(QPen(QZRTheme::color(3), scaled(1)));
    const int y = height() / 2 + scaled(1);
    // The line is drawn in two pieces, 0 to 21 and 100 to the right edge, around the text that
    // starts at 28. These positions are fixed, so a translation wider than about 70 units runs
    // into the second piece.
    painter.drawLine(0, y, scaled(21), y);
    painter.drawLine(scaled(100), y, width(), y);
}

} // namespace zr::portal
