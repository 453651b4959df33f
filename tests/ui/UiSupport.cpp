/*
 * Drives the GUI thread for the tests: it answers modal message boxes, catches opened links, posts
 * jobs and runs events until a condition holds. The helpers rely on a running event loop, since
 * the box is found by a timer and posted jobs arrive as queued signals.
 */
#include "UiSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>

#include <thread>

namespace fixtures {

MessageBoxAnswer::MessageBoxAnswer(QMessageBox::StandardButton button) : button_(button) {
    // Polled: the box may come up only after some other work of the code under test.
    QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
    poll_.start(10);
}

void MessageBoxAnswer::look() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) {
        return;
    }
    // Stopping first limits this object to one box. What the box shows is copied before the click,
    // since closing it may let the code under test destroy it.
    poll_.stop();
    title = box->windowTitle();
    text = box->text();
    if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        textFormat = label->textFormat();
    }
    icon = box->icon();
    buttons = box->standardButtons();
    answered_ = true;
    if (QAbstractButton* clicked = box->button(button_)) {
        clicked->click();
    } else {
        // Without the wanted button the box is still closed, or its modal loop would hold the
        // test.
        box->reject();
    }
}

PostedJob::PostedJob(std::function<void()> job) {
    // This object is also the receiver, so the job runs in the thread it belongs to, and even a
    // post from that same thread waits for the event loop.
    connect(this, &PostedJob::signalPosted, this, std::move(job), Qt::QueuedConnection);
}

UrlRecorder::UrlRecorder() {
    for (const char* scheme : {"http", "https"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
}

UrlRecorder::~UrlRecorder() {
    for (const char* scheme : {"http", "https"}) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
}

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Asked once more, as the condition may have come true since the loop's last check.
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int runEventLoop(const std::function<bool()>& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (until() || std::chrono::steady_clock::now() >= deadline) {
            poll.stop();
            // An exit status set by the application itself ends exec before this and is returned
            // instead.
            QCoreApplication::exit(kStillRunning);
        }
    });
    poll.start(5);
    return QCoreApplication::exec();
}

int runFor(std::chrono::milliseconds span) {
    return runEventLoop([] { return false; }, span);
}

} // namespace fixtures
