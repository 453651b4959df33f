#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVector>

#include "fixtures/Watchdog.h"

#include <chrono>
#include <functional>

namespace fixtures {

// Answers the next message box that becomes the active modal widget by clicking one of its
// buttons, and keeps what the box showed.
class MessageBoxAnswer {
public:
    explicit MessageBoxAnswer(QMessageBox::StandardButton button);
    MessageBoxAnswer(const MessageBoxAnswer&) = delete;
    MessageBoxAnswer& operator=(const MessageBoxAnswer&) = delete;

    bool answered() const { return answered_; }
    QString title;
    QString text;
    Qt::TextFormat textFormat = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;

private:
    void look();

    QMessageBox::StandardButton button_;
    QTimer poll_;
    bool answered_ = false;
};

// Takes every http and https link handed to the desktop while it lives, in place of the
// desktop's own handler.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    UrlRecorder();
    ~UrlRecorder() override;

    QVector<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

// A job for the event loop of the thread that made it, posted from any thread: behind what that
// thread posted before, ahead of what it posts after. The post is a queued signal, whose
// ordering the thread checker sees, unlike that of a functor handed to invokeMethod.
class PostedJob : public QObject {
    Q_OBJECT

public:
    explicit PostedJob(std::function<void()> job);

    void post() { emit signalPosted(); }

signals:
    void signalPosted();
};

// Runs the GUI thread's events until condition holds or limit has passed; its last answer.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = kWaitLimit);

// What runEventLoop gives when nothing told the application to end.
inline constexpr int kStillRunning = -100;
// Runs the application's event loop until it is told to end, and gives the exit status it was
// told; or kStillRunning, once until holds (asked every few milliseconds) or limit has passed.
int runEventLoop(const std::function<bool()>& until,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
int runFor(std::chrono::milliseconds span);

} // namespace fixtures
