#pragma once

#include <QDialog>
#include <QSize>
#include <QString>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class QLabel;
class QProgressBar;

// A frameless modal busy/progress dialog that runs one job on a worker thread of its own and
// stays up, undismissable, until the job has ended.
namespace QZRProgressThreadWindow {

// What a job sees of its dialog; callable from the job's thread.
class IWindow {
public:
    virtual void setTitle(const QString& title) = 0;
    virtual void setMessage(const QString& message) = 0;
    virtual void setProgressValue(int value) = 0;
    virtual int execute(IWindow* window) = 0;

    int result = 0; // written by the worker thread before it signals the end

    // The dialog's loop ended before it heard of the job's end, which happens only when the
    // application quits: a job that can give up should, since the application waits for it.
    bool isAbandoned() const { return abandoned_.load(); }

protected:
    ~IWindow() = default;

private:
    friend int run(QWidget*, const QSize&, const QString&, const QString&, int, int,
                   const std::function<int(IWindow*)>&, bool*);
    std::atomic<bool> abandoned_{false};
};

using Job = std::function<int(IWindow*)>;

class Instance final : public QDialog, public IWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Instance)

public:
    Instance(QWidget* parent, const QSize& size);

    // Each only emits a signal, so a job on its own thread never touches a widget.
    void setTitle(const QString& title) override;
    void setMessage(const QString& message) override;
    void setProgressValue(int value) override;
    int execute(IWindow* window) override;

    // From here on the dialog may close; then closes it.
    void jobEnded();
    bool hasJobEnded() const { return ended_; }
    // Escape, the cancel shortcut and closing all end here: ignored while the job runs.
    void reject() override;

    QLabel* const titleLabel;
    QLabel* const messageLabel;
    QProgressBar* const progressBar;
    Job job;

signals:
    void signalTitle(const QString& title);
    void signalMessage(const QString& message);
    void signalProgressValue(int value);

private:
    void slotTitle(const QString& text);
    void slotMessage(const QString& text);
    void slotProgressValue(int value);
    void paintEvent(QPaintEvent* event) override;

    bool ended_ = false;
};

class WorkerThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WorkerThread)

public:
    explicit WorkerThread(IWindow* window);

    // After QThread::wait: a handshake on the job's end that ThreadSanitizer can see (Qt's own
    // wait is invisible to it), ordering the job's writes before what the caller reads.
    void awaitJobEnd();

signals:
    // The job has returned (the thread itself ends just after).
    void finished();

private:
    void run() override;

    IWindow* const window_;
    std::mutex mutex_;
    std::condition_variable jobEnded_;
    bool ended_ = false;
};

// Shows the dialog, runs job on a worker thread and returns its result once the job and its
// thread have ended. minimum = maximum = 0 shows a busy indicator. abandoned, when given, learns
// whether the dialog's loop ended before it heard of the job's end (see isAbandoned): the result
// is the job's all the same, and the job may have given it before the quit.
int run(QWidget* parent, const QSize& size, const QString& title, const QString& message,
        int minimum, int maximum, const Job& job, bool* abandoned = nullptr);

} // namespace QZRProgressThreadWindow
