/*
 * Shows modal message boxes, reveals files in the desktop's file manager and colours the links of
 * rich text. A reveal goes to the handler in place if one is set, otherwise over the session bus,
 * and ends at xdg-open when the bus brings no proper reply. The handler is one value for the whole
 * process and has no lock, so it is set and used on one thread.
 */
#include "DesktopServices.h"

#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <utility>

namespace {

RevealHandler& currentRevealHandler() {
    static RevealHandler handler;
    return handler;
}

bool showItemsOnBus(const QDBusConnection& bus, const QString& path,
                    std::chrono::milliseconds replyLimit) {
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    const QString uri =
        QString::fromLatin1(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded());
    call << QStringList{uri} << QString();
    // The default reply limit would hold the GUI thread up to 25 s on a file manager that
    // took the name but does not answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, static_cast<int>(replyLimit.count()));
    // A time-out arrives as an error message too, so it also leads to the fallback.
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

int showMessageBox(QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons) {
    QMessageBox box(parent);
    prepareWidget(&box, true);
    box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(icon);
    box.setStandardButtons(buttons);
    return box.exec();
}

void revealInFinder(const QString& path) {
    const RevealHandler& handler = currentRevealHandler();
    if (handler) {
        handler(path);
    } else {
        revealInFileManager(QDBusConnection::sessionBus(), path);
    }
}

RevealHandler setRevealHandler(RevealHandler handler) {
    return std::exchange(currentRevealHandler(), std::move(handler));
}

void revealInFileManager(const QDBusConnection& bus, const QString& path,
                         std::chrono::milliseconds replyLimit) {
    if (path.isEmpty() || showItemsOnBus(bus, path, replyLimit)) {
        return;
    }
    // Opens the containing folder: for "/a/b.txt" that is "/a".
    QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()});
}

void prepareWidget(QWidget*, bool) {}

QString styleLinks(const QString& text) {
    static const QString kColour = QStringLiteral(" style=\"color: rgb(101,161,251);\"");
    QString result = text;
    for (int open = result.indexOf(QLatin1String("<a")); open >= 0;
         open = result.indexOf(QLatin1String("<a"), open)) {
        const int close = result.indexOf(QLatin1Char('>'), open + 2);
        if (close < 0) {
            break;
        }
        result.insert(close, kColour);
        // Steps past the inserted text and the ">": "<a>" closes at 2, the 33 characters go in
        // there, and the search resumes at 36.
        open = close + kColour.size() + 1;
    }
    return result;
}
