#include "WindowCentral.h"
#include "WindowProduct.h"

#include "DeviceProtocol.h"
#include "ListSupport.h"
#include "ProgressThreadWindow.h"
#include "UiSupport.h"

#include "fixtures/Threads.h"
#include "fixtures/Watchdog.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <pthread.h>
#include <set>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using S = zr::portal::Product;

const std::string kTerms = "Terms of use\nLine two: Gr\xc3\xbc\xc3\x9f"
                           "e";

// Watches the modal windows the licence check brings up: notes the busy dialog when it shows
// (however briefly) and hands it to onBusyShown, and answers the agreement dialog with a button,
// or by closing it when button is empty.
class LicenceAnswer : public QObject {
public:
    explicit LicenceAnswer(QString button) : button_(std::move(button)) {
        QObject::connect(&poll_, &QTimer::timeout, [this] { look(); });
        poll_.start(5);
        qApp->installEventFilter(this);
    }
    ~LicenceAnswer() override { qApp->removeEventFilter(this); }

    int agreements = 0;
    QString busyTitle;
    QString busyMessage;
    QString terms;
    bool readOnly = false;
    int pointSize = 0;
    QSize size;
    QStringList buttons;
    std::function<void(QZRProgressThreadWindow::Instance*)> onBusyShown;

private:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* busy = dynamic_cast<QZRProgressThreadWindow::Instance*>(watched)) {
                busyTitle = busy->titleLabel->text();
                busyMessage = busy->messageLabel->text();
                if (onBusyShown) {
                    onBusyShown(busy);
                }
            }
        }
        return false;
    }

    void look() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        auto* edit = dialog ? dialog->findChild<QTextEdit*>() : nullptr;
        if (!edit || dialog->property("answered").toBool()) {
            return;
        }
        dialog->setProperty("answered", true);
        ++agreements;
        terms = edit->toPlainText();
        readOnly = edit->isReadOnly();
        pointSize = edit->font().pointSize();
        size = dialog->size();
        buttons.clear();
        QPushButton* chosen = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            buttons << button->text();
            if (button->text() == button_) {
                chosen = button;
            }
        }
        if (chosen) {
            chosen->click();
        } else {
            dialog->close();
        }
    }

    QString button_;
    QTimer poll_;
};

// Whether the busy dialog's worker, started after this was made, has ended. Until it has named
// itself, a new thread goes by the name of the thread that started it: the worker has ended once
// no thread is left under its own name, nor one under that name that was not there before.
class WorkerEnded {
public:
    WorkerEnded() : starterName_(currentName()), before_(fixtures::liveThreadIds(starterName_)) {}

    bool operator()() const {
        if (fixtures::liveThreads("QZRProgressThre") != 0) { // the kernel keeps 15 characters
            return false;
        }
        const std::set<int> now = fixtures::liveThreadIds(starterName_);
        return std::includes(before_.begin(), before_.end(), now.begin(), now.end());
    }

private:
    static std::string currentName() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
    }

    const std::string starterName_;
    const std::set<int> before_;
};

ProductPtr licensed(const char* type, const char* name, const std::string& licence) {
    auto product = std::make_shared<zr::portal::Product>(type, name, "", Version(1, 0, 0, 0));
    product->setCloud(
        fixtures::publishRecord(Version(2, 0, 0, 0), "p.bin", "http://127.0.0.1:9/", "", licence));
    return product;
}

TEST(Licence, NoLinkNoDialog) {
    fixtures::ListRig rig;
    LicenceAnswer answer("I Agree");
    auto unpublished = std::make_shared<zr::portal::Product>(id::TRAVIK, "Travik", "", Version());
    EXPECT_TRUE(Window::Product::agreeToLicensing(&rig.core(), unpublished));
    EXPECT_TRUE(Window::Product::agreeToLicensing(&rig.core(), licensed(id::TRAVIK, "Travik", "")));
    fixtures::processEventsUntil([] { return false; }, 50ms);
    EXPECT_TRUE(answer.busyTitle.isEmpty()) << "not even the busy dialog";
    EXPECT_EQ(answer.agreements, 0);
}

TEST(Licence, AgreedOncePerProductType) {
    fixtures::ListRig rig;
    rig.environment.publish.setBody("/terms.txt", kTerms);
    const std::string link = rig.environment.publish.url("/terms.txt");
    LicenceAnswer answer("I Agree");

    EXPECT_TRUE(Window::Product::agreeToLicensing(&rig.core(),
                                                  licensed(id::KESTAR_FIRMWARE, "Stage A", link)));
    EXPECT_EQ(answer.agreements, 1);
    EXPECT_EQ(answer.busyTitle, "Querying Server");
    EXPECT_EQ(answer.busyMessage, "Please Wait...");
    EXPECT_EQ(answer.terms, QString::fromUtf8(kTerms.c_str()));
    EXPECT_TRUE(answer.readOnly);
    EXPECT_EQ(answer.pointSize, 11);
    EXPECT_EQ(answer.size, QSize(640, 480));
    EXPECT_EQ(answer.buttons, QStringList({"I Agree", "I do not Agree"}));
    EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), 1u);

    EXPECT_TRUE(Window::Product::agreeToLicensing(&rig.core(),
                                                  licensed(id::KESTAR_FIRMWARE, "Stage B", link)));
    EXPECT_EQ(answer.agreements, 1) << "the same type is not asked again";
    EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), 1u);

    EXPECT_TRUE(Window::Product::agreeToLicensing(
        &rig.core(), licensed(id::KESTAR_FIRMWARE_DANTE, "dante_Stage A", link)));
    EXPECT_EQ(answer.agreements, 2) << "the Dante companion is another type";
}

// Declining, or closing the dialog, drops the download; the terms are asked for again.
TEST(Licence, DeclineDropsTheRequest) {
    fixtures::ListRig rig;
    rig.environment.publish.setBody("/terms.txt", kTerms);
    Window::Central& list = rig.makeList();
    ProductPtr product = rig.add(id::TRAVIK, "Travik", Version(1, 0, 0, 0));
    product->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0), "t.pkg",
                                              rig.environment.publish.url("/t.pkg"), "",
                                              rig.environment.publish.url("/terms.txt")));
    Window::Product row(&list, product);
    for (const QString& button : {QString("I do not Agree"), QString()}) {
        SCOPED_TRACE(button.isEmpty() ? "closed" : "declined");
        LicenceAnswer answer(button);
        row.slotLinkClicked("Download");
        row.slotLinkClicked("Update");
        EXPECT_EQ(answer.agreements, 2);
        EXPECT_EQ(rig.recorder.count("Travik", S::PendingDownload), 0u);
        EXPECT_FALSE(rig.core().hasPendingDownloads());
    }
    EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), 4u);

    LicenceAnswer answer("I Agree");
    row.slotLinkClicked("Update");
    EXPECT_EQ(answer.agreements, 1);
    EXPECT_TRUE(
        fixtures::waitUntil([&] { return rig.environment.publish.hits("/t.pkg") == 1; }, 10s));
    EXPECT_TRUE(product->autoUpdate());
}

// Terms that cannot be fetched are not shown and not remembered: the download goes ahead.
TEST(Licence, FailingFetchGoesAhead) {
    fixtures::ListRig rig;
    rig.environment.publish.setBody("/terms.txt", "", 404);
    const struct {
        const char* what;
        std::string link;
    } cases[] = {
        {"404", rig.environment.publish.url("/terms.txt")},
        {"refused", "http://127.0.0.1:1/terms.txt"},
        {"not a web link", "file:///etc/hostname"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LicenceAnswer answer("I Agree");
        for (int attempt = 0; attempt < 2; ++attempt) {
            answer.busyTitle.clear();
            EXPECT_TRUE(Window::Product::agreeToLicensing(
                &rig.core(), licensed(id::ORVEN_FIRMWARE, "Orven", c.link)));
            EXPECT_EQ(answer.busyTitle, "Querying Server") << "attempt " << attempt;
        }
        EXPECT_EQ(answer.agreements, 0);
    }
    EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), 2u) << "fetched again each time";
}

// A host that takes the connection and never answers holds the busy dialog only until the
// licence fetch's total limit.
TEST(Licence, SilentHostEndsAtItsLimit) {
    EngineLimits limits = kEngineLimits;
    limits.licenceText = {1s, 1s, 2s, 2 * kMiB};
    ScopedEngineLimits shorter(limits);
    fixtures::ListRig rig;
    fixtures::PublishServer::Route silent;
    silent.body = kTerms;
    silent.stallAfter = 0;
    rig.environment.publish.setRoute("/terms.txt", silent);
    LicenceAnswer answer("I Agree");
    fixtures::Watchdog watchdog(30s, [] {
        fprintf(stderr, "watchdog: the licence fetch outlived its limit\n");
        fflush(stderr);
        std::abort();
    });
    EXPECT_TRUE(Window::Product::agreeToLicensing(
        &rig.core(),
        licensed(id::ZR26_FIRMWARE, "Desk", rig.environment.publish.url("/terms.txt"))));
    EXPECT_EQ(answer.busyTitle, "Querying Server");
    EXPECT_EQ(answer.agreements, 0);
    // The fetch may have given up before the server's thread got to the request.
    EXPECT_TRUE(
        fixtures::waitUntil([&] { return rig.environment.publish.hits("/terms.txt") > 0; }));
    EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), 1u);
    rig.environment.publish.release();
}

// Told to quit while a silent host holds the licence fetch of a row's download: the fetch is
// abandoned, so the event loop returns soon after, and the download is not requested.
TEST(Licence, QuittingAbandonsTheFetchUnderWay) {
    fixtures::ListRig rig;
    fixtures::PublishServer::Route silent;
    silent.body = kTerms;
    silent.stallAfter = 0;
    rig.environment.publish.setRoute("/terms.txt", silent);
    rig.makeList();
    // A type whose terms no other case accepts: acceptances last as long as the process.
    ProductPtr product = rig.add(id::VAZUZIROVAD, "VAZuzirovad", Version(1, 0, 0, 0));
    product->setCloud(fixtures::publishRecord(Version(2, 0, 0, 0), "t.pkg",
                                              rig.environment.publish.url("/t.pkg"), "",
                                              rig.environment.publish.url("/terms.txt")));
    ASSERT_EQ(rig.rows(4).size(), 1u);
    Window::Product* row = rig.rows(4)[0]->currentRow();
    ASSERT_EQ(row->currentProduct(), product);
    LicenceAnswer answer("I Agree");
    fixtures::Watchdog watchdog(120s, [] {
        fprintf(stderr, "watchdog: quitting waited for the licence fetch\n");
        fflush(stderr);
        std::abort();
    });

    std::chrono::steady_clock::time_point toldToQuit;
    QTimer quitter;
    QObject::connect(&quitter, &QTimer::timeout, [&] {
        if (rig.environment.publish.hits("/terms.txt") > 0 && !quitter.property("told").toBool()) {
            quitter.setProperty("told", true);
            QTimer::singleShot(300ms, [&] {
                toldToQuit = std::chrono::steady_clock::now();
                QCoreApplication::quit();
            });
        }
    });
    quitter.start(5);
    // Without a fetch to quit during, the case still ends, and fails.
    QTimer::singleShot(60s, [] { QCoreApplication::quit(); });
    QTimer::singleShot(0, [&] { row->slotLinkClicked("Download"); });
    QApplication::exec();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - toldToQuit);

    EXPECT_LT(took.count(), std::chrono::milliseconds(2s + fixtures::leeway(500ms)).count())
        << "ms from the quit to the end of the event loop";
    EXPECT_EQ(answer.busyTitle, "Querying Server");
    EXPECT_EQ(answer.agreements, 0);
    EXPECT_EQ(rig.recorder.count("VAZuzirovad", S::PendingDownload), 0u) << "nothing requested";
    EXPECT_FALSE(rig.core().hasPendingDownloads());
    rig.environment.publish.release();
}

// Told to quit once the fetch of the terms has failed, before the busy dialog's loop has heard of
// it: the quit ends that loop all the same, and the download is not requested. The quit comes as
// the dialog shows: a fetch that fails this fast has ended before any timer of ours would run in
// that loop, whose first pass hears of it.
TEST(Licence, QuittingOnceTheFetchFailedRequestsNothing) {
    const struct {
        const char* what;
        bool listening;
    } cases[] = {{"404", true}, {"refused", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::ListRig rig;
        rig.environment.publish.setBody("/terms.txt", "", 404);
        rig.makeList();
        ProductPtr product = rig.add(id::VAZUZIROVAD, "VAZuzirovad", Version(1, 0, 0, 0));
        product->setCloud(fixtures::publishRecord(
            Version(2, 0, 0, 0), "t.pkg", rig.environment.publish.url("/t.pkg"), "",
            c.listening ? rig.environment.publish.url("/terms.txt")
                        : "http://127.0.0.1:1/terms.txt"));
        ASSERT_EQ(rig.rows(4).size(), 1u);
        Window::Product* row = rig.rows(4)[0]->currentRow();
        ASSERT_EQ(row->currentProduct(), product);

        LicenceAnswer answer("I Agree");
        const WorkerEnded fetchEnded;
        bool endedFirst = false;
        answer.onBusyShown = [&](QZRProgressThreadWindow::Instance*) {
            endedFirst = fixtures::waitUntil(fetchEnded);
            QCoreApplication::quit();
        };
        // Without a busy dialog to quit in, the case still ends, and fails.
        QTimer fallback;
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::quit(); });
        fallback.start(fixtures::kWaitLimit);
        QTimer::singleShot(0, [&] { row->slotLinkClicked("Download"); });
        QApplication::exec();

        EXPECT_TRUE(endedFirst) << "the fetch ended before the quit";
        EXPECT_EQ(answer.busyTitle, "Querying Server");
        EXPECT_EQ(answer.agreements, 0);
        EXPECT_EQ(rig.environment.publish.hits("/terms.txt"), c.listening ? 1u : 0u);
        EXPECT_EQ(rig.recorder.count("VAZuzirovad", S::PendingDownload), 0u) << "nothing requested";
        EXPECT_FALSE(rig.core().hasPendingDownloads());
    }
}

} // namespace
} // namespace zr::portal
