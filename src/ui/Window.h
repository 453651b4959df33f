#pragma once

#include <QMainWindow>

class QPixmap;

namespace zr::portal {

// The application's one main window: the product list below the "&File" and "&Help" menus.
// GUI thread only.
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
};

} // namespace zr::portal
