#pragma once

#include "Window.h"

#include "core/Core.h"

#include <QString>
#include <QWidget>

#include <mutex>
#include <utility>
#include <vector>

class QLabel;
class QPainter;
class QPainterPath;
class QPixmap;
class QProgressBar;
class QRectF;

namespace zr::portal {

// What the product list and its groups see of a row widget: a single row or a tab pair. Visible
// exactly when shown (its group is expanded) and not removed (its product left the engine).
// GUI thread only.
class Window::ProductBase : public QWidget {
public:
    explicit ProductBase(Window::Central* central);

    void setRemoved(bool removed);
    bool isRemoved() const { return removed_; }
    void setShown(bool shown);
    bool isShown() const { return shown_; }
    // Out of its group for good, hidden until the list deletes it (Window::Central::retire); a
    // row inside a retired pair counts as retired too.
    void retire();
    bool isRetired() const;
    // Retired, or removed; a row inside a pair as the pair is.
    bool isGone() const;

    // The product of the visible row.
    virtual ProductPtr currentProduct() = 0;
    // Null for an index without a row.
    virtual ProductPtr product(int index) = 0;
    virtual Window::Product* currentRow() = 0;
    virtual Window::Product* row(int index) = 0;

protected:
    Window::Central* const central;

private:
    // The pair a row stands in; null for a widget of the group itself.
    const Window::ProductBase* holder() const;

    bool removed_ = false;
    bool shown_ = true;
    bool retired_ = false;
};

// One product: icon, name, network mode, versions, status, note, progress and up to three links.
// Its listener overrides run on the notifying thread and only compare the name and emit; the
// widget work runs on the GUI thread.
class Window::Product final : public Window::ProductBase, public Core::Listener {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Product)

public:
    Product(Window::Central* central, ProductPtr product);
    ~Product() override;

    // Points the row at a newer product object of the same device; changes nothing on screen.
    void setProduct(ProductPtr product);
    // Repaints now while a firmware update runs, which makes the warning blink.
    void repaintIfUpdating();
    void setRoundTopCorners(bool round) { roundTopCorners_ = round; }

    ProductPtr currentProduct() override;
    ProductPtr product(int index) override;
    Window::Product* currentRow() override { return this; }
    Window::Product* row(int index) override { return index == 0 ? this : nullptr; }

    // The status line the row shows for its product's state.
    QString statusText() const;
    // The name as the row shows it: elided where it would reach the network mode's logo.
    QString shownName() const;

    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* releaseNotesLink() const { return releaseNotesLink_; }
    QLabel* downloadOnlyLink() const { return downloadOnlyLink_; }
    QLabel* actionLink() const { return actionLink_; }

    // Whether the download of product may go ahead: its licence terms, when it has any, shown
    // and accepted (once per product type and run). GUI thread.
    static bool agreeToLicensing(Core* core, ProductPtr product);

signals:
    void signalProgressValue(int value);
    void signalUpdateUI();
    // From each update, once the row has taken its height (taller with a note).
    void signalHeightFixed();

public slots:
    void slotLinkClicked(const QString& link);

private slots:
    void slotProgressValue(int value);
    void slotUpdateUI();

private:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    void productStatusChanged(Core* core, const char* name) override;
    void downloadProgress(Core* core, const char* name, const char* packageFile,
                          const float& fraction) override;
    void firmwareUpdateProgress(Core* core, const char* name, int deviceState, const char* text,
                                int percent) override;

    // Read on notifying threads while setProduct may replace it on the GUI thread.
    ProductPtr productRef() const;
    bool isMine(const char* name) const;
    void setAction(const QString& target, const QString& text);
    void setLinksVisible(bool releaseNotes, bool downloadOnly, bool action);
    void layoutLinks();
    void switchModeThenUpdate(const ProductPtr& product);
    // After a nested loop (a question, licence terms): whether the answer still concerns what
    // the row shows. Not when the row was replaced, or its device left meanwhile, or came back
    // as another product object (the engine has let go of the one asked about).
    bool stillShows(const ProductPtr& asked) const;
    void drawUpdateDot(QPainter& painter, int& x, int& y) const;
    // The network mode's picture of a firmware row; null for none.
    const QPixmap* modeLogo(const ProductPtr& shown) const;
    QString fittedName(const ProductPtr& shown, const QPixmap* logo) const;

    // Kept apart from the list: the list is no longer whole when its rows go.
    Core* const core_;
    mutable std::mutex productMutex_;
    ProductPtr spProduct_;
    QProgressBar* const progressBar_;
    QLabel* const releaseNotesLink_;
    QLabel* const downloadOnlyLink_;
    QLabel* const actionLink_;
    bool roundTopCorners_ = true;
    // Per row: two rows updating at once each alternate on their own repaints.
    bool warningBlink_ = true;
};

// A device's two network modes, "RAVENNA AES67" and "Dante", as one row each under painted tabs;
// one row visible at a time, and the pair as high as that row and the strip.
class Window::Tabs final : public Window::ProductBase {
public:
    Tabs(Window::Central* central, const QString& name, ProductPtr product);

    void addTab(const QString& name, ProductPtr product);
    // Makes tab index the visible one; an index without a tab is ignored.
    void setCurrent(int index);
    int current() const { return current_; }
    int count() const { return static_cast<int>(tabs_.size()); }

    ProductPtr currentProduct() override;
    ProductPtr product(int index) override;
    Window::Product* currentRow() override { return row(current_); }
    Window::Product* row(int index) override;

private:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The strip and the current row, which is taller with a note.
    void fitCurrentRow();
    void layoutRows();

    std::vector<std::pair<QString, Window::Product*>> tabs_;
    int current_ = 0;
};

// Adds rect to path with each corner rounded or square by its own flag, clockwise from the top
// left. Radii are capped at half the width and height; one of 0 or less gives a plain rectangle.
void roundedPath(QPainterPath& path, const QRectF& rect, bool topLeft, bool topRight,
                 bool bottomRight, bool bottomLeft, double xRadius, double yRadius);

} // namespace zr::portal
