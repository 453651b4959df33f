#include "DesktopServices.h"
#include "SessionBus.h"
#include "UiSupport.h"

#include "fixtures/FakeTools.h"
#include "fixtures/TempHome.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QUrl>

#include <chrono>
#include <thread>

using fixtures::FakeFileManager;
using fixtures::FakeTools;

namespace {

TEST(StyleLinksTest, EveryOpeningTagGetsTheLinkColour) {
    const QString colour = QStringLiteral(" style=\"color: rgb(101,161,251);\"");
    struct Case {
        QString in, out;
    };
    // The style goes just before the tag's closing bracket, so a bare <a> gains it too. Closing
    // tags, other elements and an <a that never closes come back unchanged.
    const Case cases[] = {
        {"no links here", "no links here"},
        {"", ""},
        {"<a href=\"Update\">Update</a>", "<a href=\"Update\"" + colour + ">Update</a>"},
        {"<a href=\"A\">1</a> or <a href=\"B\">2</a>",
         "<a href=\"A\"" + colour + ">1</a> or <a href=\"B\"" + colour + ">2</a>"},
        {"<a>bare</a>", "<a" + colour + ">bare</a>"},
        {"text <a href=\"x\" no close", "text <a href=\"x\" no close"},
        {"<b>bold</b> <a href='y'>y</a>", "<b>bold</b> <a href='y'" + colour + ">y</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(styleLinks(c.in), c.out);
    }
}

TEST(MessageBoxTest, ReturnsTheButtonThatClosedIt) {
    const auto buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    for (auto pressed : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}) {
        SCOPED_TRACE(pressed);
        // Must exist before the box opens, because showMessageBox does not return until a button
        // has closed it.
        fixtures::MessageBoxAnswer answer(pressed);
        EXPECT_EQ(
            showMessageBox(nullptr, "Switch To Dante", "Switch?", QMessageBox::Question, buttons),
            pressed);
        ASSERT_TRUE(answer.answered());
        EXPECT_EQ(answer.title, "Switch To Dante");
        EXPECT_EQ(answer.icon, QMessageBox::Question);
        EXPECT_EQ(answer.buttons, buttons);
    }
}

// A device's instance name reaches the box's text; markup in it must show as typed.
TEST(MessageBoxTest, TextIsPlain) {
    const QString text = QStringLiteral("<b>dante_Studio</b> & <a href=\"x\">y</a>\nline two");
    fixtures::MessageBoxAnswer answer(QMessageBox::Ok);
    QWidget parent;
    showMessageBox(&parent, "Velmora Portal", text, QMessageBox::Warning, QMessageBox::Ok);
    ASSERT_TRUE(answer.answered());
    EXPECT_EQ(answer.text, text);
    // Qt's default format guesses from the content and would render this string as rich text.
    EXPECT_EQ(answer.textFormat, Qt::PlainText);
}

TEST(RevealTest, GoesThroughTheHandlerInPlace) {
    QStringList revealed;
    // The lambda holds a reference to the local list, so it has to be uninstalled before the test
    // ends. The last line does that and also checks that the setter hands back the handler it
    // replaces.
    const RevealHandler previous = setRevealHandler([&](const QString& path) { revealed << path; });
    EXPECT_FALSE(previous);
    revealInFinder("/data/Firmware/a b.bin");
    revealInFinder("");
    // The empty path is passed on to the handler as it is, whereas revealInFileManager ignores
    // one.
    EXPECT_EQ(revealed, QStringList({"/data/Firmware/a b.bin", ""}));
    EXPECT_TRUE(setRevealHandler(nullptr));
}

// Names that would end a quoted script string, split an argument or start an expansion.
const char* const kAwkwardNames[] = {
    "plain.bin", "with \"quotes\".bin", "back\\slash\\.bin",       "spaces in name.bin",
    "$HOME.bin", "new\nline.bin",       "mixed \"$(x)\" \\n'.bin",
};

class FileManagerRevealTest : public ::testing::Test {
protected:
    FileManagerRevealTest() {
        tools_.add("xdg-open");
        folder_ = QString::fromStdString(files_.file("Firmware"));
    }

    QString makeFile(const char* name) {
        const QString path = folder_ + QLatin1Char('/') + QString::fromUtf8(name);
        fixtures::writeFile(path.toStdString(), "x");
        return path;
    }

    fixtures::SessionBus bus_;
    FakeTools tools_;
    fixtures::TempFolder files_;
    QString folder_;
};

TEST_F(FileManagerRevealTest, ShowItemsNamesExactlyTheFile) {
    ASSERT_TRUE(bus_.running());
    FakeFileManager manager(bus_.address(), FakeFileManager::Mode::Answer);
    ASSERT_TRUE(manager.registered());
    const QDBusConnection client = bus_.connect("client");
    // One manager serves the whole loop and its log grows, so the total must be 1 after the first
    // name and 7 after the last.
    size_t expected = 0;
    for (const char* name : kAwkwardNames) {
        SCOPED_TRACE(name);
        const QString path = makeFile(name);
        revealInFileManager(client, path);
        // Read without waiting: the request must have reached the service by the time the reveal
        // returns.
        const auto calls = manager.calls();
        ASSERT_EQ(calls.size(), ++expected);
        ASSERT_EQ(calls.back().size(), 1);
        const QString uri = calls.back().front();
        EXPECT_TRUE(uri.startsWith("file:///"));
        // A newline has to travel percent-encoded, as %0A; decoding the URI must then give back
        // the exact path.
        EXPECT_FALSE(uri.contains(QLatin1Char('\n')));
        EXPECT_EQ(QUrl(uri).toLocalFile(), path);
    }
    EXPECT_TRUE(tools_.calls("xdg-open").empty());
}

TEST_F(FileManagerRevealTest, WithoutAnAnswerTheFolderIsOpened) {
    ASSERT_TRUE(bus_.running());
    enum class Setting { SilentService, NoService, NoBus };
    for (Setting setting : {Setting::SilentService, Setting::NoService, Setting::NoBus}) {
        SCOPED_TRACE(static_cast<int>(setting));
        // Scoped to one pass, so the silent service is gone before the NoService pass begins.
        std::unique_ptr<FakeFileManager> manager;
        if (setting == Setting::SilentService) {
            manager =
                std::make_unique<FakeFileManager>(bus_.address(), FakeFileManager::Mode::Silent);
            ASSERT_TRUE(manager->registered());
        }
        // Qt returns an existing connection when a name is reused, so the bus passes use client0
        // and client1.
        const QDBusConnection client =
            setting == Setting::NoBus
                ? QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                QStringLiteral("nobus"))
                : bus_.connect(QStringLiteral("client%1").arg(static_cast<int>(setting)));
        ASSERT_EQ(client.isConnected(), setting != Setting::NoBus);

        // The xdg-open log carries over between passes: before is 0, 1, then 2, and each pass must
        // add exactly one call.
        const size_t before = tools_.calls("xdg-open").size();
        const QString path = makeFile("new\nline \"$x\".bin");
        QElapsedTimer elapsed;
        elapsed.start();
        revealInFileManager(client, path);
        // Far below the bus's own 25 s reply limit, with room for slow sanitizer runs.
        EXPECT_LT(elapsed.elapsed(), 10000);
        const auto calls = tools_.waitForCalls("xdg-open", before + 1);
        ASSERT_EQ(calls.size(), before + 1);
        // The sole argument is the folder, so the newline, quotes and dollar sign in the file name
        // stay out of the command.
        EXPECT_EQ(calls.back(), std::vector<std::string>{folder_.toStdString()});
        if (manager) {
            // The silent service was asked once, with no retry, before the fallback.
            EXPECT_EQ(manager->calls().size(), 1u);
        }
    }
}

TEST_F(FileManagerRevealTest, AnEmptyPathDoesNothing) {
    ASSERT_TRUE(bus_.running());
    FakeFileManager manager(bus_.address(), FakeFileManager::Mode::Answer);
    revealInFileManager(bus_.connect("client"), QString());
    const QDBusConnection noBus =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "nobus");
    revealInFileManager(noBus, QString());
    // There is no event to wait for when nothing should happen, so this pause gives a stray call
    // or process time to be logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(manager.calls().empty());
    EXPECT_TRUE(tools_.calls("xdg-open").empty());
}

} // namespace
