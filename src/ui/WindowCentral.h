#pragma once

#include "Window.h"

#include "core/Core.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace zr::portal {

// The product list: the message banner, the update summary, the application's own row and the
// five device-family groups in one scrolling column, kept in step with the engine. Its listener
// overrides run on any thread and only re-emit; everything else runs on the GUI thread.
class Window::Central final : public QWidget, public Core::Listener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Central)

public:
    class HandlerScope;

    Central(QWidget* parent, Core* core);
    ~Central() override;

    void setCallbacks(Window::ICallbacks* callbacks) { callbacks_ = callbacks; }
    Window::ICallbacks* callbacks() const { return callbacks_; }
    Core* core() const { return core_; }
    QVBoxLayout* listLayout() const { return listLayout_; }
    Window::Message* message() const { return message_; }
    Window::All* all() const { return all_; }

    // The group of a product identifier (compared by address), made visible; null for an
    // identifier without one. The first call makes the five groups.
    Window::Group* groupFor(const char* type);

    // Takes a row widget out of the list for good: hidden now, deleted once no link handler
    // runs (HandlerScope).
    void retire(Window::ProductBase* widget);

    // Time left before the banner hides itself; -1: no countdown.
    int hideCountdown = -1;
    // -1 not known yet; 1 the application's own product had no update at the last evaluation;
    // 0 it had one.
    int ownAppUpToDate = -1;

signals:
    void signalAddProduct(zr::portal::ProductPtr spProduct);
    void signalRemoveProduct(zr::portal::ProductPtr spProduct);
    void signalSyncFinished(const QString& error, bool usingLocalFile);

public slots:
    // Shows a separator only while the "--uid" product is listed among other rows.
    void updateSeperator();

private slots:
    void slotAddProduct(zr::portal::ProductPtr spProduct);
    void slotRemoveProduct(zr::portal::ProductPtr spProduct);
    void slotSyncFinished(const QString& error, bool usingLocalFile);
    void onTimer();

private:
    void resizeEvent(QResizeEvent* event) override;

    void productAdded(Core* core, ProductPtr product) override;
    void productRemoved(Core* core, ProductPtr product) override;
    void syncStarted(Core* core) override;
    void syncFinished(Core* core, const std::string& error) override;

    Core* const core_;
    Window::ICallbacks* callbacks_ = nullptr;
    QScrollArea* scrollArea_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QTimer* timer_ = nullptr;
    Window::Message* message_ = nullptr;
    Window::All* all_ = nullptr;
    // The application has one list, so this could be process-wide; kept here, each list a test
    // makes gets its own groups.
    bool groupsCreated_ = false;
    int handlersRunning_ = 0;
    std::vector<QPointer<Window::ProductBase>> retired_;
};

// Held while a link handler of the list runs. A handler may run a nested event loop (a message
// box, a dialog), and Qt carries out a deferred delete inside it, which would free the box, or
// the row the handler goes on with, under it.
class Window::Central::HandlerScope {
public:
    explicit HandlerScope(Window::Central* list);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    Window::Central* const list_;
};

} // namespace zr::portal
