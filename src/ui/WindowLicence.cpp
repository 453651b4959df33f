#include "WindowProduct.h"

#include "ProgressThreadWindow.h"
#include "Theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include <set>
#include <string>

namespace zr::portal {

namespace {
constexpr int kBusyWidth = 280;
constexpr int kBusyHeight = 140;
constexpr int kDialogWidth = 640;
constexpr int kDialogHeight = 480;
constexpr int kButtonWidth = 160;
constexpr int kButtonGap = 20; // not scaled
constexpr int kTextPoints = 11;
// What the busy dialog's job answers.
constexpr int kNotFetched = 0;
constexpr int kFetched = 1;

// Product types whose terms were accepted in this run, by identifier address. GUI thread only.
std::set<const char*>& acceptedLicenseTypes() {
    static std::set<const char*> types;
    return types;
}

// The agreement dialog over text; true when the user agreed.
bool askToAgree(const std::string& text) {
    QDialog dialog;
    resizeScaled(&dialog, kDialogWidth, kDialogHeight);
    auto* layout = new QVBoxLayout(&dialog);

    auto* terms = new QTextEdit(&dialog);
    terms->setReadOnly(true);
    QFont font;
    font.setPointSize(kTextPoints);
    terms->setFont(font);
    terms->setPlainText(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
    terms->setStyleSheet(QStringLiteral("QTextEdit {border: none}"));

    auto* agree = new QPushButton(QObject::tr("I Agree"), &dialog);
    auto* decline = new QPushButton(QObject::tr("I do not Agree"), &dialog);
    agree->setFixedWidth(scaled(kButtonWidth));
    decline->setFixedWidth(scaled(kButtonWidth));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(agree);
    buttons->addSpacing(kButtonGap);
    buttons->addWidget(decline);
    buttons->addStretch(1);

    layout->addWidget(terms);
    layout->addLayout(buttons);
    QObject::connect(agree, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(decline, &QPushButton::clicked, &dialog, &QDialog::reject);
    return dialog.exec() == QDialog::Accepted;
}
} // namespace

bool Window::Product::agreeToLicensing(Core* core, ProductPtr product) {
    const zr::portal::Product::CloudPtr record = product ? product->cloud() : nullptr;
    if (!record || record->licenseAgreement.empty()) {
        return true;
    }
    std::set<const char*>& accepted = acceptedLicenseTypes();
    if (accepted.count(product->type()) != 0) {
        return true;
    }
    // The buffer outlives the job: run returns only once the job has ended.
    std::string text;
    bool abandoned = false;
    const int fetched = QZRProgressThreadWindow::run(
        nullptr, scaled(QSize(kBusyWidth, kBusyHeight)), QObject::tr("Querying Server"),
        QObject::tr("Please Wait..."), 0, 0,
        [&](QZRProgressThreadWindow::IWindow* window) {
            const auto quitting = [window] { return window->isAbandoned(); };
            return core->fetchLicenseText(product, &text, quitting) ? kFetched : kNotFetched;
        },
        &abandoned);
    // Nothing is requested while the application quits, whatever the fetch answered: a quit
    // that came just after the fetch had ended still finds the busy dialog up.
    if (abandoned) {
        return false;
    }
    // Terms that cannot be fetched are not asked for, nor remembered: the next request tries
    // again.
    if (fetched == kNotFetched) {
        return true;
    }
    if (!askToAgree(text)) {
        return false;
    }
    accepted.insert(product->type());
    return true;
}

} // namespace zr::portal
