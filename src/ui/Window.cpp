/*
 * Builds the main window once, fills its menus and keeps the product list sized to the space below
 * the menu bar. Menu actions go either to the callbacks, which can be replaced at each showWindow,
 * or directly to the core given at construction. The window is reached through one static pointer,
 * which the constructor sets, the destructor clears and the bring-to-front slot reads when the
 * single-instance guard signals a request.
 */
#include "Window.h"

#include "DesktopServices.h"
#include "SingleInstance.h"
#include "Theme.h"
#include "WindowCentral.h"

#include "core/Core.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

namespace zr::portal {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

Window*& theWindow() {
    static Window* window = nullptr;
    return window;
}

} // namespace

Window* Window::showWindow(QWidget* parent, Core* core, ICallbacks* callbacks) {
    Window*& window = theWindow();
    if (window == nullptr) {
        // Never deleted: it lives until the process ends.
        window = new Window(parent, core);
    }
    // Done on every call, whereas parent and core count only in the call that makes the window.
    window->central_->setCallbacks(callbacks);
    window->show();
    return window;
}

Window::Window(QWidget* parent, Core* core) : QMainWindow(parent) {
    // The colour roles are registered before the list is made, so they are available to it from
    // the start.
    registerWindowColors();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(QStringLiteral("REDazera"));
    central_ = new Central(this, core);
    resizeScaled(this, kWidth, kHeight);
    if (parent != nullptr) {
        // Needs the size set just above. At factor 1, a parent at (100, 100) of 1000 by 800 has
        // its centre at (599, 499); taking off this window's own (319, 239) puts it at (280, 260).
        move(parent->geometry().center() - rect().center());
    }
    theWindow() = this;
    prepareWidget(this, false);
    connect(&ipc::instance(), &ipc::signalSetWindowForeground, this,
            &Window::slotSetWindowForeground);
    createMenus();
}

Window::~Window() {
    // Clears the pointer only if it still names this window, since a window constructed later
    // would have taken it over.
    if (theWindow() == this) {
        theWindow() = nullptr;
    }
}

void Window::createMenus() {
    struct Item {
        const char* text;
        void (Window::*slot)();
    };
    // Appends the items in list order, so the separator between two calls lands between their
    // groups. The actions belong to the window, not to the menu.
    const auto addItems = [this](QMenu* menu, std::initializer_list<Item> items) {
        for (const Item& item : items) {
            auto* action = new QAction(tr(item.text), this);
            connect(action, &QAction::triggered, this, item.slot);
            menu->addAction(action);
        }
    };
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    addItems(file, {{"&Refresh", &Window::menuFileRefresh},
                    {"Resync With &Server", &Window::menuFileResync},
                    {"&Open Downloads Directory", &Window::menuFileOpenDownloads}});
    file->addSeparator();
    addItems(file, {{"&Quit", &Window::menuFileQuit}});
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    addItems(help, {{"&Documentation", &Window::menuHelpDocumentation}});
}

void Window::slotSetWindowForeground() {
    Window* window = theWindow();
    if (window == nullptr) {
        return;
    }
    if (window->isMinimized()) {
        // Drops only the minimised bit, so a window that was maximised before comes back
        // maximised.
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    }
    window->raise();
    window->activateWindow();
}

void Window::menuFileRefresh() {
    // The callbacks may be null, as showWindow passes on whatever it was given; the menu item then
    // does nothing.
    if (ICallbacks* callbacks = central_->callbacks()) {
        callbacks->refresh();
    }
}

void Window::menuFileResync() {
    // Comes before sync, so that the request is in place when the synchronisation starts.
    central_->core()->setForceRefetch();
    central_->core()->sync();
}

void Window::menuFileOpenDownloads() {
    revealInFinder(QString::fromStdString(central_->core()->folder()));
}

void Window::menuFileQuit() {
    // Goes through closeEvent, so quitting from the menu is refused during a firmware update just
    // as closing the window is.
    close();
}

void Window::menuHelpDocumentation() {
    // A page that cannot be opened is not reported.
    QDesktopServices::openUrl(QUrl(QStringLiteral(REDAZERA_DOCUMENTATION_URL), QUrl::TolerantMode));
}

void Window::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (central_ == nullptr) {
        return; // resized while it is being made
    }
    const int top = menuBar()->height();
    // With a window of 640 by 480 and a menu bar 25 high, the list gets 640 by 455 starting at y
    // 25.
    central_->setGeometry(0, top, width(), height() - top);
}

void Window::closeEvent(QCloseEvent* event) {
    if (central_->core()->isFirmwareUpdateRunning()) {
        showMessageBox(this, QStringLiteral("Velmora Portal"),
                       QStringLiteral("Cannot exit.\nFirmware update in process"),
                       QMessageBox::Warning, QMessageBox::Ok);
        // Ignoring the event is what keeps the window open; the message alone would not.
        event->ignore();
        return;
    }
    event->accept();
}

} // namespace zr::portal
