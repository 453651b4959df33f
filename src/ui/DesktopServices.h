#pragma once

#include <QDBusConnection>
#include <QMessageBox>
#include <QString>

#include <chrono>
#include <functional>

// Window-level services shared by the main window, its banner and its rows. GUI thread.

// A modal box; its text is shown as plain text (it can hold names from the network). Returns the
// button that closed it.
int showMessageBox(QWidget* parent, const QString& title, const QString& text,
                   QMessageBox::Icon icon, QMessageBox::StandardButtons buttons);

// Shows the file or folder selected in the desktop's file manager, through the handler in place
// (the desktop's own unless a test replaced it).
void revealInFinder(const QString& path);

// How a reveal is carried out. setRevealHandler puts one in place and returns the one it
// replaces; an empty handler puts the desktop's own back.
using RevealHandler = std::function<void(const QString& path)>;
RevealHandler setRevealHandler(RevealHandler handler);

// The desktop's reveal: FileManager1.ShowItems on the bus, waiting at most replyLimit for the
// answer; on an error, no answer or no bus, the item's folder opened with xdg-open, started
// detached. An empty path does nothing.
constexpr std::chrono::milliseconds kRevealReplyLimit{2000};
void revealInFileManager(const QDBusConnection& bus, const QString& path,
                         std::chrono::milliseconds replyLimit = kRevealReplyLimit);

// Hook run on the main window (false) and on every message box (true) before it shows.
void prepareWidget(QWidget* widget, bool messageBox);

// Puts the link colour into every opening "<a" tag.
QString styleLinks(const QString& text);
