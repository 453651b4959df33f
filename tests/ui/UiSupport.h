#pragma once

#include <QMessageBox>
#include <QString>
#include <QTimer>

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

// Runs the GUI thread's events until condition holds or limit has passed; its last answer.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace fixtures
