#pragma once

#include "Window.h"

#include "core/Core.h"

#include <QString>
#include <QWidget>

class QLabel;

namespace zr::portal {

// The banner at the top of the product list: what the sync with the download server is doing,
// with a "Hide" or "Retry" link. showText may be called from any thread; the rest runs on the
// GUI thread.
class Window::Message final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Message)

public:
    explicit Message(Window::Central* list);

    // Shows text with the "Hide" link, or with link.
    void showText(const QString& text);
    void showText(const QString& text, const QString& link);
    // 0 hides the banner now; any other value starts the list's countdown.
    void hideAfter(int milliseconds);

    QLabel* textLabel() const { return textLabel_; }
    QLabel* linkLabel() const { return linkLabel_; }

signals:
    void signalShow(bool show, const QString& text, const QString& link);

public slots:
    void slotLinkClicked(const QString& link);

private slots:
    void slotShow(bool show, const QString& text, const QString& link);

private:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    Window::Central* const list_;
    QLabel* const textLabel_;
    QLabel* const linkLabel_;
};

// The update summary: how many products need an update, hidden while none do. Its listener
// overrides run on any thread and only emit signalUpdateUI.
class Window::All final : public QWidget, public Core::Listener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(All)

public:
    explicit All(Window::Central* list);
    ~All() override;

    QLabel* label() const { return label_; }

signals:
    void signalUpdateUI();

public slots:
    // Updates every outdated product: the firmware of each group first, then its software.
    void slotLinkClicked(const QString& link);
    void slotUpdateUI();

private:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    void productAdded(Core* core, ProductPtr product) override;
    void productRemoved(Core* core, ProductPtr product) override;
    void productStatusChanged(Core* core, const char* name) override;

    Window::Central* const list_;
    // Kept apart from the list: the list is no longer whole when its children go.
    Core* const core_;
    QLabel* const label_;
};

// An "All Products" divider.
class Window::Separator final : public QWidget {
public:
    explicit Separator(QWidget* parent);

private:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace zr::portal
