/*
 * Builds the scrolling product list and turns engine notifications into changes to it. The engine
 * calls the listener overrides on whatever thread it is using; additions, removals and the end of
 * a sync are re-emitted as signals, so the widget work happens in slots on this object's own
 * thread. A product becomes a row directly in listLayout_ or goes to the group that groupFor
 * picks. A one-second timer runs the banner's countdown and repaints rows in the middle of an
 * update. Rows leave through retire, which works with HandlerScope to keep a row's memory valid
 * while a link handler is on the stack.
 */
#include "WindowCentral.h"

#include "WindowGroup.h"
#include "WindowMessage.h"
#include "WindowProduct.h"
#include "WindowSupport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <utility>

namespace zr::portal {

namespace {
constexpr int kTickMs = 1000;
constexpr int kHideAfterSyncMs = 2000;
} // namespace

Window::Central::Central(QWidget* parent, Core* core) : QWidget(parent), core_(core) {
    // A signal emitted on another thread is queued, and queuing copies the arguments by their
    // registered type, under the name the signal declares.
    qRegisterMetaType<ProductPtr>("zr::portal::ProductPtr");

    scrollArea_ = new QScrollArea(this);
    scrollArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    scrollArea_->setWidget(content);
    listLayout_ = new QVBoxLayout(content);
    listLayout_->setAlignment(Qt::AlignTop);

    connect(this, &Central::signalAddProduct, this, &Central::slotAddProduct);
    connect(this, &Central::signalRemoveProduct, this, &Central::slotRemoveProduct);
    connect(this, &Central::signalSyncFinished, this, &Central::slotSyncFinished);

    message_ = new Window::Message(this);
    IProxy* settings = core_->proxy();
    const int disabled = settings ? settings->getInt(setting::kDisableThis, 0) : 0;
    message_->showText(disabled >= 1
                           ? tr("Software/Firmware update has been disabled by your administrator")
                           : tr("No compatible software/hardware has been detected"));
    listLayout_->addWidget(message_);

    all_ = new Window::All(this);
    all_->hide();
    listLayout_->addWidget(all_);

    // message_ and all_ must exist by now: a new row whose product has an update emits
    // all()->signalUpdateUI from its own constructor.
    core_->forEachProduct([this](ProductPtr product) {
        slotAddProduct(product);
        return true;
    });
    core_->addListener(this);

    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, &Central::onTimer);
    timer_->start(kTickMs);
}

Window::Central::~Central() {
    core_->removeListener(this);
}

void Window::Central::retire(Window::ProductBase* widget) {
    widget->retire();
    // A handler further up the stack may still use the row, so the last HandlerScope to end
    // schedules the deletion instead.
    if (handlersRunning_ > 0) {
        retired_.emplace_back(widget);
    } else {
        // Later even so: the engine may be notifying its rows right now, on this thread too.
        widget->deleteLater();
    }
}

Window::Central::HandlerScope::HandlerScope(Window::Central* list) : list_(list) {
    ++list_->handlersRunning_;
}

Window::Central::HandlerScope::~HandlerScope() {
    // Scopes nest: the summary's handler counts 1, the row handler it calls makes it 2, and the
    // drop back to 1 must not free anything the outer loop still holds.
    if (--list_->handlersRunning_ > 0) {
        return;
    }
    // The exchange empties retired_ before the loop and its result lives until the loop ends. A
    // pointer is null here if the widget was destroyed in the meantime, for example with its
    // parent.
    for (const QPointer<Window::ProductBase>& widget : std::exchange(list_->retired_, {})) {
        if (widget) {
            widget->deleteLater();
        }
    }
}

void Window::Central::resizeEvent(QResizeEvent*) {
    scrollArea_->setGeometry(0, 0, width(), height());
}

void Window::Central::productAdded(Core*, ProductPtr product) {
    emit signalAddProduct(product);
}

void Window::Central::productRemoved(Core*, ProductPtr product) {
    emit signalRemoveProduct(product);
}

void Window::Central::syncStarted(Core*) {
    message_->showText(tr("Querying Velmora Technologies server. Please wait..."));
}

void Window::Central::syncFinished(Core*, const std::string& error) {
    // The flag is read now and travels with the error, so both describe the same sync; read in the
    // slot, it could already belong to a later one.
    emit signalSyncFinished(QString::fromStdString(error), core_->isUsingLocalFile());
}

void Window::Central::slotSyncFinished(const QString& error, bool usingLocalFile) {
    if (error.isEmpty()) {
        message_->hideAfter(kHideAfterSyncMs);
    } else {
        QString text = error + QLatin1Char('.');
        if (usingLocalFile) {
            const QDateTime cached =
                QFileInfo(QString::fromStdString(core_->publishConfLocation(true))).lastModified();
            text += tr("\nThe information below is from the last time you have been in sync (") +
                    QLocale::system().toString(cached, QLocale::ShortFormat) + tr(").");
        }
        message_->showText(text, QStringLiteral("<a href=\"ReSync\">Retry</a>"));
    }
    // After a sync without the local file, a known value is kept. An own product found outdated
    // thus stays at 0 once its update is installed, which is how statusText knows to ask for a
    // restart.
    if ((ownAppUpToDate == -1 && error.isEmpty()) || usingLocalFile) {
        if (const ProductPtr own = core_->findProductByType(id::REDAZERA)) {
            ownAppUpToDate = own->updateAvailable() ? 0 : 1;
        }
    }
    update();
}

// The application's own product gets a row outside the groups. A type that belongs to no family
// adds no row, yet still asks for a sync.
void Window::Central::slotAddProduct(ProductPtr spProduct) {
    if (spProduct->type() == id::REDAZERA) {
        listLayout_->addWidget(new Window::Product(this, spProduct));
    } else if (Window::Group* group = groupFor(spProduct->type())) {
        group->addProduct(spProduct);
    }
    // Never waits: a pass under way serves the request.
    core_->sync();
}

void Window::Central::slotRemoveProduct(ProductPtr spProduct) {
    if (Window::Group* group = groupFor(spProduct->type())) {
        group->removeProduct(spProduct);
    }
}

Window::Group* Window::Central::groupFor(const char* type) {
    if (!groupsCreated_) {
        groupsCreated_ = true;
        // All groups are made together and hidden, so the families stand in index order whichever
        // device turns up first.
        for (int index = 0; index < Window::Group::kCount; ++index) {
            auto* group = new Window::Group(this, index);
            group->hide();
            listLayout_->addWidget(group);
        }
    }
    const int index = Window::Group::indexOf(type);
    if (index < 0) {
        return nullptr;
    }
    for (Window::Group* group : widgetsOf<Window::Group>(listLayout_)) {
        if (group->index() == index) {
            group->setVisible(true);
            return group;
        }
    }
    return nullptr;
}

void Window::Central::onTimer() {
    // The countdown must be a multiple of kTickMs, because only an exact 0 hides the banner: 2000
    // goes to 1000, then to 0 on the second tick. A start value of 1500 would go to 500 and -500
    // and leave the banner up.
    if (hideCountdown > 0) {
        hideCountdown -= kTickMs;
        if (hideCountdown == 0) {
            hideCountdown = -1;
            message_->hideAfter(0);
        }
    }
    for (Window::Group* group : widgetsOf<Window::Group>(listLayout_)) {
        for (Window::ProductBase* row : widgetsOf<Window::ProductBase>(group->layout())) {
            row->currentRow()->repaintIfUpdating();
        }
    }
}

// Looks only at widgets placed directly in listLayout_. A single row named uid gives listed = 1
// and hides the separator; a second row that is not removed makes it show.
void Window::Central::updateSeperator() {
    const char* uid = callbacks_ ? callbacks_->uid() : nullptr;
    if (!uid || !*uid) {
        return;
    }
    Window::Separator* separator = nullptr;
    int listed = 0;
    bool found = false;
    for (int i = 0; i < listLayout_->count(); ++i) {
        QWidget* widget = listLayout_->itemAt(i)->widget();
        if (auto* met = dynamic_cast<Window::Separator*>(widget)) {
            separator = met;
        } else if (auto* row = dynamic_cast<Window::ProductBase*>(widget)) {
            if (!row->isRemoved()) {
                ++listed;
                const ProductPtr shown = row->currentProduct();
                found |= shown && std::strcmp(shown->name(), uid) == 0;
            }
        }
    }
    if (separator) {
        separator->setVisible(found && listed > 1);
    }
}

} // namespace zr::portal
