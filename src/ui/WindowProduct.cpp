/*
 * Shows one product as a row and turns clicks on its links into engine requests. Engine
 * notifications are filtered by product name and re-emitted as signals; slotUpdateUI then maps the
 * product's status to links, progress bar and height, while paintEvent and statusText draw the
 * matching words. The product pointer is shared between threads, so it is read through productRef
 * and replaced through setProduct, both under productMutex_. Clicks enter at slotLinkClicked,
 * where a question may run a nested event loop, so the row checks that it still shows the same
 * product before it asks the engine for a download or a mode switch.
 */
#include "WindowProduct.h"

#include "DesktopServices.h"
#include "Theme.h"
#include "WindowCentral.h"
#include "WindowMessage.h"
#include "WindowSupport.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QTextOption>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <cstring>

namespace zr::portal {

namespace {
// The engine's product, beside the row class of the same name.
using Item = zr::portal::Product;

constexpr int kRowHeight = 110;
constexpr int kRowWithNoteHeight = 131;
constexpr int kMargin = 7;
constexpr int kNamePixels = 18;
constexpr int kTextPoints = 9;
constexpr int kWarningPoints = 12;
constexpr int kModeWidth = 100;
constexpr int kLogoRightInset = 3;
constexpr int kTextX = 117;
constexpr int kTextY = 35;
constexpr int kValueOffset = 110;
constexpr int kLineStep = 16;
constexpr int kDotSize = 14;
constexpr int kNoteInset = 72;
constexpr int kNoteHeight = 100; // not scaled
constexpr int kLinkHeight = 20;
constexpr int kBarHeight = 16;
const QColor kOrange(255, 127, 39);
const QColor kRunning(0, 125, 0);

// The target comes back unchanged in linkActivated and is what slotLinkClicked compares. The text
// may be a file path, so it is escaped to keep characters such as & and < from being read as
// markup.
QString link(const QString& target, const QString& text) {
    return styleLinks(QStringLiteral("<a href=\"%1\">%2</a>").arg(target, text.toHtmlEscaped()));
}

// Companions are named "dante_" followed by their device's name; the row shows the device's.
QString displayName(const ProductPtr& product) {
    return QString::fromUtf8(product->name()).remove(QStringLiteral("dante_"));
}

// The states in which paintEvent shows the blinking warning. repaintIfUpdating uses the same set,
// because the warning blinks only if something keeps repainting the row.
bool isUpdating(int state) {
    return state == Item::FirmwareUploading || state == Item::FirmwareUpdating ||
           state == Item::ResizingPartitions || state == Item::FirmwareUpdateProgressUnavailable;
}

// Release notes come from the network: only web links are handed to the desktop.
bool isWebLink(const QUrl& url) {
    // A file: address, for instance, fails this test, and the click on the release notes then does
    // nothing.
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QFont nameFont() {
    QFont font;
    font.setPixelSize(scaled(kNamePixels));
    return font;
}

// The line step is fixed at the first paint of any row.
int lineStep() {
    static const int step = scaled(kLineStep);
    return step;
}
} // namespace

Window::Product::Product(Window::Central* central, ProductPtr product)
    : ProductBase(central), core_(central->core()), spProduct_(std::move(product)),
      progressBar_(new QProgressBar(this)), releaseNotesLink_(new QLabel(this)),
      downloadOnlyLink_(new QLabel(this)), actionLink_(new QLabel(this)) {
    // Matches the percentages that both progress notifications deliver.
    progressBar_->setRange(0, 100);
    progressBar_->hide();
    connect(this, &Product::signalProgressValue, this, &Product::slotProgressValue);
    connect(this, &Product::signalUpdateUI, this, &Product::slotUpdateUI);
    // The three links share one handler, which tells them apart by the target in their markup.
    for (QLabel* label : {releaseNotesLink_, downloadOnlyLink_, actionLink_}) {
        label->hide();
        label->setAlignment(Qt::AlignRight);
        label->setTextFormat(Qt::RichText);
        connect(label, &QLabel::linkActivated, this, &Product::slotLinkClicked);
    }
    releaseNotesLink_->setText(link(QStringLiteral("ReleaseNotes"), tr("Release Notes")));
    downloadOnlyLink_->setText(link(QStringLiteral("Download"), tr("Download Only")));
    setFixedScaledHeight(this, kRowHeight);
    // Registered before the state is read: a change just after the read is told to the row, and
    // one before it, which no row heard, is shown by the read.
    core_->addListener(this);
    slotUpdateUI();
}

Window::Product::~Product() {
    core_->removeListener(this);
}

// Returns a copy taken under the lock, so the caller's product stays alive even if setProduct
// replaces the row's pointer a moment later. Callers take one copy and work on that.
ProductPtr Window::Product::productRef() const {
    std::lock_guard<std::mutex> lock(productMutex_);
    return spProduct_;
}

void Window::Product::setProduct(ProductPtr product) {
    // Declared before the lock and therefore destroyed after it is released: if this was the last
    // reference, the old product's destructor runs outside the mutex.
    ProductPtr replaced;
    std::lock_guard<std::mutex> lock(productMutex_);
    replaced = std::exchange(spProduct_, std::move(product));
}

ProductPtr Window::Product::currentProduct() {
    return productRef();
}

ProductPtr Window::Product::product(int index) {
    return index == 0 ? productRef() : nullptr;
}

// Notifications carry a name rather than an object, so the text is compared. A null name or a row
// without a product matches nothing.
bool Window::Product::isMine(const char* name) const {
    const ProductPtr shown = productRef();
    return shown && name && std::strcmp(shown->name(), name) == 0;
}

void Window::Product::productStatusChanged(Core*, const char* name) {
    if (isMine(name)) {
        emit signalUpdateUI();
    }
}

void Window::Product::downloadProgress(Core*, const char* name, const char*,
                                       const float& fraction) {
    if (isMine(name)) {
        // Turns a fraction into whole percent and cuts off the rest: 0.426 becomes 42.
        emit signalProgressValue(static_cast<int>(100.0f * fraction));
    }
}

void Window::Product::firmwareUpdateProgress(Core*, const char* name, int, const char*,
                                             int percent) {
    if (isMine(name)) {
        emit signalProgressValue(percent);
    }
}

void Window::Product::repaintIfUpdating() {
    // The list's timer calls this once a second, and each repaint flips the warning's colour.
    if (isUpdating(productRef()->status())) {
        repaint();
    }
}

void Window::Product::slotProgressValue(int value) {
    // QProgressBar ignores a value outside its range, so a percentage below 0 or above 100 leaves
    // the bar as it was.
    progressBar_->setValue(value);
}

void Window::Product::setAction(const QString& target, const QString& text) {
    actionLink_->setText(link(target, text));
}

void Window::Product::slotUpdateUI() {
    const ProductPtr shown = productRef();
    // The height is settled first, because layoutLinks measures the links from the bottom edge. A
    // note adds 21 units, from 110 to 131.
    setFixedScaledHeight(this, shown->note().empty() ? kRowHeight : kRowWithNoteHeight);
    emit signalHeightFixed();

    const QString update = QStringLiteral("Update");
    const int state = shown->status();
    bool recount = false;
    switch (state) {
    case Item::ReadyToDownload:
    case Item::DownloadError: {
        // A product the engine can install itself gets "Download & Update" with "Download Only"
        // beside it. For others the main link just says "Download", and the second link would only
        // repeat it, so it stays hidden. Either main link sends "Update".
        const bool queueUpdatable = core_->isQueueUpdatable(shown);
        setAction(update, queueUpdatable ? tr("Download & Update") : tr("Download"));
        setLinksVisible(shown->hasReleaseNotes(), queueUpdatable, true);
        progressBar_->setValue(0);
        progressBar_->hide();
        recount = true;
        break;
    }
    case Item::ReadyToUpdate:
    case Item::FirmwareUpdateError:
        if (core_->isQueueUpdatable(shown)) {
            setAction(update, tr("Update"));
        } else {
            // The link's text is the folder itself: it completes the sentence from statusText that
            // ends in "has been downloaded at".
            setAction(QStringLiteral("DownloadDirectory"),
                      QString::fromStdString(core_->localPath(shown, false)));
        }
        setLinksVisible(shown->hasReleaseNotes(), false, true);
        progressBar_->hide();
        progressBar_->setValue(0);
        recount = true;
        break;
    case Item::PendingDownload:
    case Item::PendingUpdate:
    case Item::Downloading:
        setAction(QStringLiteral("Cancel"), tr("Cancel"));
        setLinksVisible(false, false, true);
        // Waiting products can be cancelled too, but only a running download has progress to show.
        progressBar_->setVisible(state == Item::Downloading);
        break;
    case Item::FirmwareUploading:
    case Item::FirmwareUpdating:
    case Item::ResizingPartitions:
        // No link is left in these states, so the row offers no way to cancel once the firmware is
        // on its way to the device.
        setLinksVisible(false, false, false);
        progressBar_->show();
        break;
    case Item::SoftwareUpdating:
        setLinksVisible(false, false, false);
        break;
    case Item::VerifyingMd5:
    case Item::FirmwareUpdateRequest:
    case Item::FirmwareUpdateRetrying:
    case Item::FirmwareUpdateProgressUnavailable:
        setLinksVisible(false, false, false);
        progressBar_->hide();
        break;
    case Item::SoftwareUpdaterError:
        setAction(QStringLiteral("ShowDownloadedFile"), tr("Show in Finder"));
        // Whatever the state before left: a failed install follows state 11, which hides every
        // link.
        setLinksVisible(false, false, true);
        break;
    case Item::Evaluate:
        // Links and bar keep what the previous state gave them; only the height and the painted
        // text are refreshed.
        break;
    default: // 0, 1, 4, 10 and values without a meaning
        setLinksVisible(false, false, false);
        progressBar_->hide();
        break;
    }
    if (recount) {
        // The summary listens to the engine itself, but a product found when the list is built may
        // have reached this state before the summary began to listen. Its row therefore asks for
        // the count.
        emit central->all()->signalUpdateUI();
    }
    repaint();
}

void Window::Product::setLinksVisible(bool releaseNotes, bool downloadOnly, bool action) {
    const std::pair<QLabel*, bool> links[] = {{releaseNotesLink_, releaseNotes},
                                              {downloadOnlyLink_, downloadOnly},
                                              {actionLink_, action}};
    for (const auto& entry : links) {
        entry.first->setVisible(entry.second);
        // The wish is stored apart from the widget's visibility, because isVisible also answers
        // false while a parent is hidden. layoutLinks would then skip the links of a row in a
        // folded group, and they would be out of place when it unfolds.
        entry.first->setProperty("v", entry.second);
    }
    layoutLinks();
}

void Window::Product::resizeEvent(QResizeEvent*) {
    layoutLinks();
}

// Visible links stack upwards from the bottom edge, the action link lowest; in unscaled units.
void Window::Product::layoutLinks() {
    // Sizes are converted back to unscaled units because setGeometryScaled scales what it is
    // given. In a row 110 high with all three links, the action link lies at y 90, "Download Only"
    // at 70 and the release notes at 50. A hidden link leaves no gap: without "Download Only" the
    // release notes move down to 70.
    const int w = unscaled(width());
    const int h = unscaled(height());
    int offset = kLinkHeight;
    for (QLabel* label : {actionLink_, downloadOnlyLink_, releaseNotesLink_}) {
        if (label->property("v").toBool()) {
            setGeometryScaled(label, kMargin, h - offset, w - 2 * kMargin, kLinkHeight);
            offset += kLinkHeight;
        }
    }
    // The bar shares the bottom line with the action link, which is aligned to the right, so
    // "Cancel" can stand beside a running download.
    setGeometryScaled(progressBar_, kTextX, h - kLinkHeight, w / 2, kBarHeight);
}

QString Window::Product::statusText() const {
    const ProductPtr shown = productRef();
    switch (shown->status()) {
    case Item::UpToDate: {
        QString text = tr("%1 is up to date").arg(displayName(shown));
        // The status says the installed version is current, while the value from the last
        // evaluation says an update was due: it was installed since then, and the running program
        // is still the old one. The type is compared by address.
        if (shown->type() == id::REDAZERA && central->ownAppUpToDate == 0) {
            text += tr(". Please manually restart Velmora Portal");
        }
        return text;
    }
    case Item::ReadyToDownload:
        return tr("Update available");
    case Item::ReadyToUpdate:
        // drawUpdateDot is called under the same condition, so the dot appears beside "Update
        // available" and not beside the request to install by hand.
        if (core_->isQueueUpdatable(shown)) {
            return tr("Update available");
        }
        return tr("Please install manually. ") +
               (shown->isFirmware() ? tr("Firmware") : tr("Software")) +
               tr(" has been downloaded at");
    case Item::NoCloudInformation:
        return tr("Failed to retrieve server information");
    case Item::PendingDownload:
        return tr("Pending download...");
    case Item::PendingUpdate:
        return tr("Pending update...");
    case Item::Downloading: {
        const Item::CloudPtr record = shown->cloud();
        // Without a cloud record the file name is left empty.
        return tr("Downloading ") +
               QString::fromStdString(record ? record->packageFile : std::string());
    }
    case Item::FirmwareUploading:
        return tr("Uploading firmware...");
    case Item::FirmwareUpdating:
        return tr("Updating firmware...");
    case Item::DeviceRebooting:
        return tr("Rebooting device...");
    case Item::SoftwareUpdating:
        return tr("Updating software...");
    case Item::VerifyingMd5:
        return tr("Verifying downloaded file integrity... ");
    case Item::DownloadError:
        return tr("Download failed: ") + QString::fromStdString(Core::errorText(shown->error()));
    case Item::FirmwareUpdateRequest:
        return tr("Requesting firmware update...");
    case Item::FirmwareUpdateError:
        return tr("Firmware update failed");
    case Item::FirmwareUpdateRetrying:
        return tr("Firmware update failed. Retrying...");
    case Item::SoftwareUpdaterError:
        return tr("Software update failed: Error code ") + QString::number(shown->error());
    case Item::ResizingPartitions:
        return tr("Resizing partitions...");
    case Item::FirmwareUpdateProgressUnavailable:
        return tr("Check the device display for update progress.\nAn auto-reboot will be "
                  "triggered once the update is completed.");
    // States without a text of their own yield an empty string, and paintEvent then draws no
    // status line.
    default:
        return {};
    }
}

void Window::Product::slotLinkClicked(const QString& target) {
    // Held for the whole handler: if the row is replaced while a dialog is open, its deletion
    // waits until this function has returned.
    const Window::Central::HandlerScope handling(central);
    const ProductPtr shown = productRef();
    if (target == QLatin1String("Download")) {
        // The order matters: agreeToLicensing may show dialogs, during which the row can be given
        // another product or be retired, so stillShows has to be asked after it. Auto-update is
        // switched off before the request, so that the setting is in place when the download
        // starts.
        if (agreeToLicensing(core_, shown) && stillShows(shown)) {
            shown->setAutoUpdate(false);
            core_->requestDownload(shown->name());
        }
    } else if (target == QLatin1String("Update")) {
        switchModeThenUpdate(shown);
    } else if (target == QLatin1String("ShowDownloadedFile")) {
        revealInFinder(QString::fromStdString(core_->localPath(shown, true)));
    } else if (target == QLatin1String("DownloadDirectory")) {
        revealInFinder(QString::fromStdString(core_->localPath(shown, false)));
    } else if (target == QLatin1String("Cancel")) {
        core_->cancel(shown->name());
        // Refreshes the row at once instead of relying on a status notification after the cancel.
        emit signalUpdateUI();
    } else if (target == QLatin1String("ReleaseNotes")) {
        // The record may be null, in which case there are no notes to open.
        if (const Item::CloudPtr record = shown->cloud()) {
            const QUrl url(QString::fromStdString(record->releaseNotes), QUrl::TolerantMode);
            if (isWebLink(url)) {
                QDesktopServices::openUrl(url);
            }
        }
    }
}

void Window::Product::switchModeThenUpdate(const ProductPtr& shown) {
    // An inactive firmware product means that the device runs in the other mode, so updating it
    // also switches the device, and the user is asked first. If the row shows the companion
    // firmware, running is the plain mode and wanted the companion's.
    if (!shown->isActive()) {
        const QString running = shown->isDanteFirmware() ? kRavenna : kDante;
        const QString wanted = shown->isDanteFirmware() ? kDante : kRavenna;
        const int answer = showMessageBox(
            this, tr("Switch To ") + wanted,
            tr("%1 is currently running in %2 mode. Do you wish to switch to %3?")
                .arg(displayName(shown), running, wanted),
            QMessageBox::Question, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        if (isRetired()) {
            return; // replaced meanwhile: nothing of the row may be touched
        }
        setCursor(Qt::ArrowCursor);
        // "No", "Cancel" and a closed box all end here. So does a "Yes" given for a product that
        // the row no longer shows.
        if (answer != QMessageBox::Yes || !stillShows(shown)) {
            return;
        }
    }
    // A package already on disk goes straight to the update and its terms are not asked for again.
    // Otherwise auto-update is switched on before the download is requested, which is the
    // difference from "Download Only".
    if (core_->isDownloaded(shown)) {
        core_->requestUpdate(shown);
    } else if (agreeToLicensing(core_, shown) && stillShows(shown)) {
        shown->setAutoUpdate(true);
        core_->requestDownload(shown->name());
    }
}

bool Window::Product::stillShows(const ProductPtr& asked) const {
    // Compares the objects, not the names: if the same device was announced again as a new product
    // while a dialog was open, the answer belongs to the old one and is dropped.
    return !isGone() && productRef() == asked;
}

// Returns null for software, without callbacks and for a missing or empty picture, so callers need
// only one test. paintEvent also takes null to mean that no running state is drawn.
const QPixmap* Window::Product::modeLogo(const ProductPtr& shown) const {
    Window::ICallbacks* callbacks = central->callbacks();
    if (!shown->isFirmware() || !callbacks) {
        return nullptr;
    }
    const QString name = QString(shown->isDanteFirmware() ? "LOGO-DANTE-" : "LOGO-RAVENNA-") +
                         (isDarkMode() ? "DARK" : "LIGHT");
    const QPixmap* logo = callbacks->icon(name.toLatin1().constData());
    return logo && !logo->isNull() ? logo : nullptr;
}

QString Window::Product::shownName() const {
    const ProductPtr shown = productRef();
    return fittedName(shown, modeLogo(shown));
}

QString Window::Product::fittedName(const ProductPtr& shown, const QPixmap* logo) const {
    const QString name = displayName(shown);
    if (!logo) {
        return name;
    }
    // Centred on the row, so the room clear of the logo on the right is kept on the left too.
    const int logoLeft = width() - logo->width() - scaled(kLogoRightInset);
    // In unscaled numbers, a row 400 wide with a logo 80 wide has logoLeft = 400 - 80 - 3 = 317
    // and room = 2 * (317 - 7 - 200) = 220. The centred name then spans 90 to 310 and ends 7
    // before the logo. In a narrow row the result can be negative, hence the limit of 0.
    const int room = 2 * (logoLeft - scaled(kMargin) - width() / 2);
    return QFontMetrics(nameFont()).elidedText(name, Qt::ElideRight, std::max(room, 0));
}

bool Window::Product::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return ProductBase::event(event);
    }
    // An elided name shows whole over the line it stands on.
    const ProductPtr shown = productRef();
    const QString name = displayName(shown);
    auto* help = static_cast<QHelpEvent*>(event);
    const QRect line(0, scaled(kMargin), width(), QFontMetrics(nameFont()).height());
    if (line.contains(help->pos()) && fittedName(shown, modeLogo(shown)) != name) {
        // Passing the line's rectangle makes Qt take the tip away as soon as the pointer leaves
        // the name.
        QToolTip::showText(help->globalPos(), name, this, line);
    } else {
        QToolTip::hideText();
        // Ignoring the event lets the parent widget answer it, although the function still returns
        // true.
        event->ignore();
    }
    return true;
}

// Moves the caller's x and y as well, so the status text drawn next starts to the right of the
// dot. The dot covers 1 to 15 units from the old x and the text begins at 20.
void Window::Product::drawUpdateDot(QPainter& painter, int& x, int& y) const {
    painter.setBrush(QBrush(kOrange));
    painter.drawEllipse(x + scaled(1), y + scaled(1), scaled(kDotSize), scaled(kDotSize));
    x += scaled(20);
    y += scaled(2);
}

void Window::Product::paintEvent(QPaintEvent*) {
    const ProductPtr shown = productRef();
    Window::ICallbacks* callbacks = central->callbacks();
    const int w = width();
    const int h = height();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const float radius = scaled(kCornerRadius);
    QPainterPath background;
    roundedPath(background, QRectF(0, 0, w, h), roundTopCorners_, roundTopCorners_, true, true,
                radius, radius);
    painter.fillPath(background, QBrush(QZRTheme::color(2)));

    // Keeps a size of 0 if there is no icon. The note at the end is placed from this rectangle, so
    // it works with or without one.
    QRect iconRect(scaled(kMargin), scaled(kMargin), 0, 0);
    if (callbacks) {
        const QPixmap* icon = callbacks->icon(shown->type());
        if (icon && !icon->isNull()) {
            painter.drawPixmap(iconRect.topLeft(), *icon);
            iconRect.setSize(icon->size());
        }
    }

    const QPixmap* logo = modeLogo(shown);
    painter.setFont(nameFont());
    painter.setPen(QZRTheme::color(3));
    painter.drawText(QRect(scaled(kMargin), scaled(kMargin), w - 2 * scaled(kMargin), h),
                     Qt::AlignTop | Qt::AlignHCenter, fittedName(shown, logo));

    // Starts as a copy of the name's font, and setPointSize then replaces the pixel size. The
    // lines below use it, and the warning font is derived from it.
    QFont textFont = painter.font();
    textFont.setPointSize(kTextPoints);
    if (logo) {
        painter.drawPixmap(w - logo->width() - scaled(kLogoRightInset), 0, *logo);
        painter.setFont(textFont);
        painter.setPen(shown->isActive() ? kRunning : QZRTheme::color(4));
        // The caption fills a column 100 units wide at the right edge, less a margin of 7 on both
        // sides: it starts at w - 93 and is 86 wide.
        const int modeX = w - scaled(kModeWidth) + scaled(kMargin);
        painter.drawText(QRect(modeX, logo->height() - scaled(kMargin),
                               scaled(kModeWidth) - 2 * scaled(kMargin), h),
                         Qt::AlignTop | Qt::AlignHCenter,
                         shown->isActive() ? tr("(Running)") : tr("(Not Running)"));
    }

    painter.setFont(textFont);
    painter.setPen(QZRTheme::color(4));
    int x = scaled(kTextX);
    int y = scaled(kTextY);
    const int valueX = scaled(kTextX) + scaled(kValueOffset);
    const int state = shown->status();
    if (isUpdating(state)) {
        // Each paint flips the colour, so repaints for other reasons flip it as well as the
        // timer's. With the timer alone it alternates between red and the normal colour once a
        // second.
        warningBlink_ = !warningBlink_;
        if (warningBlink_) {
            painter.setPen(Qt::red);
        }
        QFont warningFont = textFont;
        warningFont.setPointSize(kWarningPoints);
        painter.setFont(warningFont);
        painter.drawText(QRect(x, y, w, h), Qt::AlignLeft,
                         tr("Please do not abort the firmware updating process"));
        painter.setFont(textFont);
        painter.setPen(QZRTheme::color(4));
        // Moves down as far as the two version lines do in the other branch, so the status text
        // stays at the same height in both: 35 + 2 * 16 = 67 units.
        y += 2 * lineStep();
    } else {
        const Item::CloudPtr record = shown->cloud();
        painter.drawText(QRect(x, y, w, h), Qt::AlignLeft, tr("Installed version:"));
        painter.drawText(QRect(valueX, y, w, h), Qt::AlignLeft,
                         shown->isActive() ? QString::fromStdString(shown->version().toString())
                                           : tr("None"));
        y += lineStep();
        painter.drawText(QRect(x, y, w, h), Qt::AlignLeft, tr("Released version:"));
        painter.drawText(QRect(valueX, y, w, h), Qt::AlignLeft,
                         record ? QString::fromStdString(record->version.toString()) : tr("N/A"));
        y += lineStep();
    }

    if (state == Item::ReadyToDownload ||
        (state == Item::ReadyToUpdate && core_->isQueueUpdatable(shown))) {
        drawUpdateDot(painter, x, y);
    }
    if (state == Item::FirmwareUpdateProgressUnavailable) {
        QFont bold = painter.font();
        bold.setBold(true);
        painter.setFont(bold);
    }
    // This overload wraps at words and honours line breaks, which the two-sentence text about the
    // device display needs.
    painter.drawText(QRectF(x, y, w, h), statusText(), QTextOption());
    // Bold was meant for the status alone; the note below copies the painter's font and would
    // otherwise inherit it.
    if (painter.font().bold()) {
        QFont normal = painter.font();
        normal.setBold(false);
        painter.setFont(normal);
    }

    const QString note = QString::fromStdString(shown->note());
    // The note and the progress bar both use the lower part of the row, so the note gives way
    // while the bar is up. isHidden reports the bar's own state, whether or not the row itself is
    // visible.
    if (!note.isEmpty() && progressBar_->isHidden()) {
        QFont italic = painter.font();
        italic.setItalic(true);
        painter.setFont(italic);
        painter.setPen(kOrange);
        // The note starts 7 units above the icon's lower edge plus the top margin: an icon 96 high
        // puts it at 7 + 96 - 7 = 96, and without an icon it starts at 0.
        painter.drawText(QRect(iconRect.x(), iconRect.y() + iconRect.height() - scaled(kMargin),
                               w - 2 * scaled(kNoteInset), kNoteHeight),
                         Qt::TextWordWrap, note);
    }
}

} // namespace zr::portal
