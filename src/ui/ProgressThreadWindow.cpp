/*
 * Runs a caller's job on a worker thread while a frameless dialog keeps the calling thread in a
 * local event loop. Texts and progress values travel from the job to the dialog as signals; the
 * worker's finished signal goes the same way to jobEnded, which sets ended_ and so lets the dialog
 * close. run hands back the job's return value after the worker thread has been waited for and
 * deleted.
 */
#include "ProgressThreadWindow.h"

#include "Theme.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>

namespace QZRProgressThreadWindow {
namespace {
constexpr int kTitlePixelSize = 16; // not scaled
constexpr double kCornerRadius = 6; // not scaled
constexpr int kMargin = 14;
constexpr int kBarHeight = 16;
constexpr int kFrameInset = 4;
} // namespace

Instance::Instance(QWidget* parent, const QSize& size)
    : QDialog(parent), titleLabel(new QLabel(this)), messageLabel(new QLabel(this)),
      progressBar(new QProgressBar(this)) {
    // Still a dialog window: without its type, a dialog with a parent would become a plain child
    // widget painted inside that parent.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The children are placed once from this size. At factor 1 and 400 by 200, the title gets 372
    // by 40 at (14, 14), the message the full 372 by 172 inside the margins, overlapping the
    // title, and the bar 372 by 16 at y 170.
    resize(size);
    const int w = width();
    const int h = height();

    QFont titleFont = titleLabel->font();
    titleFont.setPixelSize(kTitlePixelSize);
    titleLabel->setFont(titleFont);
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setGeometry(scaled(kMargin), scaled(kMargin), w - scaled(2 * kMargin),
                            static_cast<int>(h * 0.2));

    messageLabel->setAlignment(Qt::AlignCenter);
    messageLabel->setGeometry(scaled(kMargin), scaled(kMargin), w - scaled(2 * kMargin),
                              h - scaled(2 * kMargin));

    progressBar->setRange(0, 0);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setGeometry(scaled(kMargin), h - scaled(kMargin) - scaled(kBarHeight),
                             w - scaled(2 * kMargin), scaled(kBarHeight));

    // Emits from the job's thread are queued, so the slots run in the dialog's thread, in order,
    // once its event loop reaches them.
    connect(this, &Instance::signalTitle, this, &Instance::slotTitle);
    connect(this, &Instance::signalMessage, this, &Instance::slotMessage);
    connect(this, &Instance::signalProgressValue, this, &Instance::slotProgressValue);
}

void Instance::setTitle(const QString& title) {
    emit signalTitle(title);
}

void Instance::setMessage(const QString& message) {
    emit signalMessage(message);
}

void Instance::setProgressValue(int value) {
    emit signalProgressValue(value);
}

int Instance::execute(IWindow* window) {
    return job(window);
}

void Instance::jobEnded() {
    // Set before close, because closing goes through reject, which would otherwise ignore it.
    ended_ = true;
    close();
}

void Instance::reject() {
    if (ended_) {
        QDialog::reject();
    }
}

void Instance::slotTitle(const QString& text) {
    titleLabel->setText(text);
}

void Instance::slotMessage(const QString& text) {
    messageLabel->setText(text);
}

void Instance::slotProgressValue(int value) {
    progressBar->setValue(value);
}

void Instance::paintEvent(QPaintEvent*) {
    QPainterPath frame;
    frame.addRoundedRect(scaled(kFrameInset), scaled(kFrameInset),
                         width() - scaled(2 * kFrameInset), height() - scaled(2 * kFrameInset),
                         kCornerRadius, kCornerRadius);
    QPainter painter(this);
    painter.fillPath(frame, QBrush(QZRTheme::color(2)));
}

WorkerThread::WorkerThread(IWindow* window) : window_(window) {
    setObjectName(QStringLiteral("QZRProgressThreadWindow worker"));
}

void WorkerThread::run() {
    window_->result = window_->execute(window_);
    emit finished();
    // The flag changes under the lock, so a waiter that arrives after the notification finds it
    // set and does not sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    jobEnded_.notify_all();
}

void WorkerThread::awaitJobEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    jobEnded_.wait(lock, [this] { return ended_; });
}

int run(QWidget* parent, const QSize& size, const QString& title, const QString& message,
        int minimum, int maximum, const Job& job, bool* abandoned) {
    auto* dialog = new Instance(parent, size);
    dialog->titleLabel->setText(title);
    dialog->messageLabel->setText(message);
    dialog->progressBar->setRange(minimum, maximum);
    dialog->progressBar->setValue(minimum);
    // Set before the thread starts, since the worker reads it without a lock.
    dialog->job = job;

    auto* worker = new WorkerThread(dialog);
    // Connected before the start, so even a job that returns at once has its signal queued for
    // exec to handle.
    QObject::connect(worker, &WorkerThread::finished, dialog, &Instance::jobEnded);
    worker->start(QThread::InheritPriority);
    dialog->exec();
    // exec also returns when the application quits while the job runs, and the job may still
    // write into what our caller owns: the job is asked to give up, its thread's end is awaited
    // in every case, and only then is the thread object deleted.
    if (!dialog->hasJobEnded()) {
        dialog->abandoned_ = true;
    }
    if (abandoned != nullptr) {
        *abandoned = dialog->isAbandoned();
    }
    // The dialog's thread is blocked from here, so a job must not wait for anything that thread
    // has yet to do.
    worker->wait();
    worker->awaitJobEnd();
    delete worker;
    // When exec returned early, this is what lets the dialog close; after a normal end it changes
    // nothing.
    dialog->jobEnded();
    const int result = static_cast<IWindow*>(dialog)->result; // not QDialog::result

    if (parent == nullptr) {
        dialog->deleteLater();
    }
    return result;
}

} // namespace QZRProgressThreadWindow
