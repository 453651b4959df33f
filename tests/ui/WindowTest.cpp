/*
 * Runs the main window over a real engine and checks its placement, its menus, its refusal to
 * close during a firmware update and its return when the application is started again. The fixture
 * owns the engine's manager, a recorder listening to the core and the callbacks given to the
 * window. Most tests call make() first, trigger menu actions found by their text, and look for the
 * effect in the callbacks, the publish server or the recorded paths and pages. The update test
 * also uses a fake device, and the last one starts a second process that shares this one's
 * instance key.
 */
#include "Window.h"

#include "AppSupport.h"
#include "DesktopServices.h"
#include "Manager.h"
#include "ManagerSupport.h"
#include "Theme.h"
#include "UiSupport.h"
#include "WindowCentral.h"

#include "fixtures/EngineRecorder.h"
#include "fixtures/FakeDevice.h"
#include "fixtures/Watchdog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace zr::portal {
namespace {

using namespace std::chrono_literals;
using Kind = fixtures::EngineRecorder::Kind;

constexpr const char* kConf = "/varaPublishConf.json";

// The window's list holds a pointer to this object, so it has to outlive the window.
struct CountingCallbacks : Window::ICallbacks {
    void refresh() override { ++refreshes; }
    int refreshes = 0;
};

// A window over the engine of a Manager that never starts discovery. The single-instance guard
// the window listens to is made with this test's key and temporary folder (a test case runs in
// a process of its own).
class MainWindow : public ::testing::Test {
protected:
    MainWindow() { core().addListener(&recorder); }
    // The window goes first, while the core and the callbacks it points to still exist. The
    // recorder is taken off the core before either is destroyed, and the scale is reset for tests
    // that changed it.
    ~MainWindow() override {
        window.reset();
        core().removeListener(&recorder);
        setScaleFactor(1.0f);
    }

    Core& core() { return *manager.core(); }
    Window& make(QWidget* parent = nullptr) {
        // On a second call the new window is built before the old one is deleted, so for a moment
        // both exist.
        window = std::make_unique<Window>(parent, &core());
        window->central()->setCallbacks(&callbacks);
        return *window;
    }
    // The items of a menu of the menu bar, by title.
    QList<QAction*> items(const QString& title) const {
        // Titles are compared with their ampersand, as in "&File". An unknown title gives an empty
        // list.
        for (QAction* menu : window->menuBar()->actions()) {
            if (menu->text() == title) {
                return menu->menu()->actions();
            }
        }
        return {};
    }
    // Gives null when no text matches exactly, ampersand included. The tests call trigger() on the
    // result directly, so a renamed item has to be renamed here too.
    QAction* item(const QString& title, const QString& text) const {
        for (QAction* action : items(title)) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }
    size_t syncs() const { return recorder.count(Kind::SyncFinished); }
    void syncAndWait(const std::function<void()>& ask) {
        // The count is taken before asking, so a sync that finishes before ask() returns is still
        // noticed. A sync that was already running would count as well, so start with none under
        // way.
        const size_t before = syncs();
        ask();
        EXPECT_TRUE(recorder.waitFor([&] { return syncs() > before; }, 20s));
    }

    // Members are built in this order: the folder exists before TMPDIR names it, and both
    // variables are set before the environment and the manager are made. Destruction runs the
    // other way round.
    fixtures::TempFolder temporary;
    fixtures::ScopedEnv tmpdir{"TMPDIR", temporary.path()};
    // A fresh identifier for each fixture keeps tests that run side by side from meeting each
    // other's instance guard.
    const std::string key =
        "redazera_window_" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    fixtures::ScopedEnv instanceKey{"REDAZERA_INSTANCE_KEY", key};
    fixtures::ManagerEnvironment environment;
    Manager manager;
    fixtures::EngineRecorder recorder;
    CountingCallbacks callbacks;
    std::unique_ptr<Window> window;
};

TEST_F(MainWindow, OpensAtItsScaledSizeWithItsTitleAndNoContextHelp) {
    // The base size is 640 by 480, so a factor of 1.5 gives 960 by 720 and 1.25 gives 800 by 600.
    const struct {
        float factor;
        QSize size;
    } cases[] = {{1.0f, {640, 480}}, {1.5f, {960, 720}}, {1.25f, {800, 600}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        setScaleFactor(c.factor);
        Window& shown = make();
        shown.show();
        EXPECT_EQ(shown.windowTitle(), "REDazera");
        EXPECT_EQ(shown.size(), c.size);
        EXPECT_FALSE(shown.windowFlags() & Qt::WindowContextHelpButtonHint);
        EXPECT_TRUE(shown.isWindow());
        // The list is a plain child that fills the window below the menu bar.
        EXPECT_EQ(shown.centralWidget(), nullptr);
        EXPECT_EQ(shown.central()->parentWidget(), &shown);
        // The bar's height depends on the platform's style, so it is measured after show() and not
        // written as a number.
        const int top = shown.menuBar()->height();
        EXPECT_GT(top, 0);
        EXPECT_EQ(shown.central()->geometry(),
                  QRect(0, top, c.size.width(), c.size.height() - top));
        // With no central widget set, the main window's layout does not place the list, so the
        // window has to move it on each resize. Here it gets 700 by 300 less the bar.
        shown.resize(700, 300);
        EXPECT_EQ(shown.central()->geometry(), QRect(0, top, 700, 300 - top));
    }
}

TEST_F(MainWindow, WithAParentItOpensOverTheParentsCentre) {
    QWidget parent;
    parent.setGeometry(100, 50, 1000, 800);
    Window& shown = make(&parent);
    EXPECT_TRUE(shown.isWindow());
    // At scale 1 the 640 by 480 window has to sit at (280, 210): its centre is then (599, 449) in
    // whole pixels, the same as the parent's.
    EXPECT_EQ(shown.geometry().center(), parent.geometry().center());
    // The local parent is destroyed before the fixture, so keeping the pointer would delete the
    // window twice.
    window.release(); // the parent deletes it
}

TEST_F(MainWindow, ShowWindowMakesOneWindowAndHandsItTheLatestCallbacks) {
    CountingCallbacks other;
    Window* first = Window::showWindow(nullptr, &core(), &callbacks);
    window.reset(first); // deleted by the test; the application never deletes it
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->central()->callbacks(), &callbacks);
    first->hide();
    // The window was hidden first, so this call has to show it again as well as return the same
    // pointer and swap the callbacks.
    EXPECT_EQ(Window::showWindow(nullptr, &core(), &other), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->central()->callbacks(), &other);
}

TEST_F(MainWindow, MenusHoldTheirItemsInOrderWithoutShortcuts) {
    make();
    QStringList titles;
    for (QAction* menu : window->menuBar()->actions()) {
        titles << menu->text();
    }
    EXPECT_EQ(titles, QStringList({"&File", "&Help"}));
    const struct {
        QString menu;
        QStringList texts;
    } menus[] = {
        {"&File", {"&Refresh", "Resync With &Server", "&Open Downloads Directory", "", "&Quit"}},
        {"&Help", {"&Documentation"}},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.menu.toStdString());
        QStringList texts;
        for (QAction* action : items(m.menu)) {
            texts << action->text();
            EXPECT_EQ(action->isSeparator(), action->text().isEmpty());
            EXPECT_TRUE(action->shortcut().isEmpty());
        }
        EXPECT_EQ(texts, m.texts);
    }
}

TEST_F(MainWindow, RefreshAsksTheCallbacksToRestartDiscovery) {
    make();
    item("&File", "&Refresh")->trigger();
    EXPECT_EQ(callbacks.refreshes, 1);
    // Without callbacks the item must do nothing, so the count stays at 1.
    window->central()->setCallbacks(nullptr);
    item("&File", "&Refresh")->trigger(); // nobody to ask
    EXPECT_EQ(callbacks.refreshes, 1);
}

// A sync uses the configuration it holds; "Resync With &Server" fetches it again.
TEST_F(MainWindow, ResyncFetchesThePublishConfigurationAgain) {
    make();
    fixtures::PublishServer& server = environment.publish;
    // The hits go 1, 1, 2, 2. The last plain sync shows that the resync fetched once and left the
    // configuration held, so later syncs do not fetch again.
    syncAndWait([&] { core().sync(); });
    EXPECT_EQ(server.hits(kConf), 1u);
    syncAndWait([&] { core().sync(); });
    EXPECT_EQ(server.hits(kConf), 1u);
    syncAndWait([&] { item("&File", "Resync With &Server")->trigger(); });
    EXPECT_EQ(server.hits(kConf), 2u);
    syncAndWait([&] { core().sync(); });
    EXPECT_EQ(server.hits(kConf), 2u);
}

TEST_F(MainWindow, OpenDownloadsRevealsTheDataFolder) {
    make();
    QStringList revealed;
    // The handler writes to a local list by reference, so it is removed before the test ends.
    setRevealHandler([&](const QString& path) { revealed << path; });
    item("&File", "&Open Downloads Directory")->trigger();
    setRevealHandler(nullptr);
    const QString folder = QString::fromStdString(core().folder());
    // The expected folder follows the macOS layout under HOME.
    EXPECT_EQ(folder, qEnvironmentVariable("HOME") + "/Library/Application Support/REDazera");
    EXPECT_EQ(revealed, QStringList({folder}));
}

TEST_F(MainWindow, DocumentationOpensTheConfiguredPage) {
    make();
    fixtures::UrlRecorder urls;
    item("&Help", "&Documentation")->trigger();
    ASSERT_EQ(urls.opened.size(), 1);
    EXPECT_EQ(urls.opened.front(), QUrl(REDAZERA_DOCUMENTATION_URL));
}

// "&Quit" and closing the window are refused while a device's firmware is uploaded, each time
// with the warning box; once the update is over, "&Quit" ends the event loop.
TEST_F(MainWindow, CloseIsRefusedWhileFirmwareIsUpdated) {
    fixtures::FakeDevice device;
    device.setUpload(fixtures::FakeDevice::Upload::Hold);
    device.scriptUpdateStates({{2, "Updating", 50}});
    // The callback uses the device by reference, so the watchdog is declared after it and
    // destroyed before it.
    fixtures::Watchdog watchdog(60s, [&] { device.releaseUpload(); });
    ASSERT_TRUE(core().addProduct(id::VANTO_III_FIRMWARE, "Vanto", device.address().c_str(),
                                  Version(1, 0, 0, 0)));
    ProductPtr product = core().findProduct("Vanto");
    auto record = std::make_shared<Product::Cloud>();
    record->version = Version(3, 0, 0, 0);
    record->packageFile = "vanto.update";
    product->setCloud(record);
    fixtures::writeFile(core().localPath(product, true), std::string(4096, 'o'));
    make().show();
    core().requestUpdate(product);
    // The attempts below start only once the upload has reached the device and is held there, so
    // the update cannot end between them.
    ASSERT_TRUE(device.waitForUpload(20s));
    ASSERT_TRUE(core().isFirmwareUpdateRunning());

    const std::function<void()> attempts[] = {
        [&] { item("&File", "&Quit")->trigger(); },
        [&] { EXPECT_FALSE(window->close()); },
    };
    for (const auto& attempt : attempts) {
        // Set up before the attempt, because the box comes up while the attempt runs. A new one
        // each time proves that every attempt raised its own box.
        fixtures::MessageBoxAnswer answer(QMessageBox::Ok);
        attempt();
        ASSERT_TRUE(answer.answered());
        EXPECT_EQ(answer.title, "Velmora Portal");
        EXPECT_EQ(answer.text, "Cannot exit.\nFirmware update in process");
        EXPECT_EQ(answer.icon, QMessageBox::Warning);
        EXPECT_EQ(answer.buttons, QMessageBox::Ok);
        EXPECT_TRUE(window->isVisible());
    }

    // The helper is called on every pass while events run, and the wait ends when the core no
    // longer reports an update, or fails after 30 s.
    ASSERT_TRUE(fixtures::processEventsUntil(
        [&] {
            fixtures::flashWhenReported(device);
            return !core().isFirmwareUpdateRunning();
        },
        30s));
    // Queued so that it fires inside exec(): a quit requested before the event loop runs would not
    // end it.
    QTimer::singleShot(0, item("&File", "&Quit"), &QAction::trigger);
    QTimer notClosed;
    notClosed.setSingleShot(true);
    // If the window does not close within 20 s, this ends the loop with -1, so the test fails
    // instead of hanging.
    QObject::connect(&notClosed, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    notClosed.start(20s);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(window->isVisible());
}

// A later start of the application exits at once, without an engine of its own, and this
// instance's window comes back from the taskbar and to the front. A command it carries is not
// carried out by anyone, so it exits with 1 and says so.
TEST_F(MainWindow, ALaterStartBringsTheWindowToTheFront) {
    // The last row puts another option before the command, and the message must still name the
    // command and not the first argument.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string errors;
    } rows[] = {
        {"no command", {}, 0, ""},
        {"--firmware_download_update",
         {"--firmware_download_update", "Stage"},
         1,
         "--firmware_download_update was not carried out: the running instance does not take "
         "commands\n"},
        {"--firmware_update",
         {"--uid", "u", "--firmware_update", "Stage", "own.bin"},
         1,
         "--firmware_update was not carried out: the running instance does not take commands\n"},
    };
    make().show();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        window->showMinimized();
        QWidget other;
        other.show();
        other.activateWindow();
        // The window has to be minimized and another one active before the second start; otherwise
        // the final check could pass without anything having happened.
        ASSERT_TRUE(fixtures::processEventsUntil([&] { return other.isActiveWindow(); }));
        ASSERT_TRUE(window->isMinimized());

        // The second process needs the same temporary folder and key, or it would find no running
        // instance and start as the first one.
        fixtures::AppProcess second(row.arguments, {"TMPDIR=" + temporary.path()}, key);
        const std::optional<int> status = second.waitFor(60s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, row.status);
        EXPECT_EQ(second.sanitizerReports(), "");
        const std::string output = second.output();
        // The text must open the output. The line number after it is left out, so edits to
        // main.cpp do not break the test.
        EXPECT_EQ(output.rfind("<4>In main.cpp, line ", 0), 0u) << output;
        EXPECT_NE(output.find(": REDazera instance is already running...\n"), std::string::npos);
        // A single line break means that the message above is the whole output, so no engine has
        // logged anything.
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "nothing else ran:\n"
                                                                     << output;
        // Qt may have a word of its own to say there too.
        const std::string errors = second.errors();
        if (row.errors.empty()) {
            EXPECT_EQ(errors.find("carried out"), std::string::npos) << errors;
        } else {
            EXPECT_NE(errors.find(row.errors), std::string::npos) << errors;
        }

        // The window can react only while this process runs its events, so both conditions are
        // polled for up to 5 s. The next row minimizes it again.
        EXPECT_TRUE(fixtures::processEventsUntil(
            [&] { return !window->isMinimized() && window->isActiveWindow(); }, 5s));
    }
}

} // namespace
} // namespace zr::portal
