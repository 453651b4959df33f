#pragma once

#include <QMainWindow>

class QCloseEvent;
class QPixmap;
class QResizeEvent;

namespace zr::portal {

class Core;

// The application's one main window: the product list below the "&File" and "&Help" menus. It
// refuses to close while a device's firmware is being updated, and a later start of the
// application brings it to the front. GUI thread only.
class Window : public QMainWindow {
    Q_OBJECT

public:
    // What the window asks of the application; the manager implements it. Every operation has a
    // default that answers nothing.
    class ICallbacks {
    public:
        virtual ~ICallbacks() {}
        // Pictures stay owned by the implementer and valid as long as it lives.
        virtual const QPixmap* icon(const char* /*name*/) { return nullptr; }
        virtual const QPixmap* icon(const char* /*name*/, int /*width*/, int /*height*/) {
            return nullptr;
        }
        // The "--uid" text.
        virtual const char* uid() { return nullptr; }
        // Restarts discovery.
        virtual void refresh() {}
    };

    class Central;
    class Message;
    class All;
    class Separator;
    class Group;
    class ProductBase;
    class Product;
    class Tabs;

    // The process's window, made with parent and core by the first call, then shown with its
    // list reporting to callbacks (a later call replaces them).
    static Window* showWindow(QWidget* parent, Core* core, ICallbacks* callbacks);

    Window(QWidget* parent, Core* core);
    ~Window() override;

    Central* central() const { return central_; }

public slots:
    // Brings the process's window to the front, restoring it first when it is minimised: window
    // managers ignore a raise alone.
    static void slotSetWindowForeground();

private slots:
    void menuFileRefresh();
    void menuFileResync();
    void menuFileOpenDownloads();
    void menuFileQuit();
    void menuHelpDocumentation();

private:
    void createMenus();
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    Central* central_ = nullptr;
};

} // namespace zr::portal
