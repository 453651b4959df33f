/*
 * Builds the surroundings a Manager reads when it starts, namely a settings file, a publish
 * configuration and environment variables, and swaps the palette for theme tests. The variables
 * are held by ScopedEnv objects that live as long as the ManagerEnvironment, so it has to be
 * created before the Manager.
 */
#include "ManagerSupport.h"

#include <QApplication>

namespace fixtures {

ManagerEnvironment::ManagerEnvironment(const std::vector<std::string>& settingLines,
                                       const std::string& busAddress) {
    publish.setBody("/varaPublishConf.json", R"({"products":[],"firmware_generations":[]})");
    std::string settings = "publish_file=" + publish.url("/varaPublishConf.json") + "\n";
    // An empty string adds just a blank line, so a test can pass {""} to leave a setting out.
    for (const std::string& line : settingLines) {
        settings += line + "\n";
    }
    writeFile(folder_.file("user/settings.ini"), settings);
    const std::string bus =
        busAddress.empty() ? "unix:path=" + folder_.file("nobody-serves-this.sock") : busAddress;
    environment_.push_back(
        std::make_unique<ScopedEnv>("REDAZERA_SYSTEM_SETTINGS", folder_.file("absent.ini")));
    environment_.push_back(
        std::make_unique<ScopedEnv>("REDAZERA_USER_SETTINGS", folder_.file("user/settings.ini")));
    environment_.push_back(std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus));
}

ScopedDarkMode::ScopedDarkMode(bool dark) : previous_(QApplication::palette()) {
    QPalette palette = previous_;
    // Only the window text colour changes: light text (220) stands for a dark theme, dark text
    // (20) for a light one.
    palette.setColor(QPalette::WindowText, dark ? QColor(220, 220, 220) : QColor(20, 20, 20));
    QApplication::setPalette(palette);
}

// Nested objects must go in reverse order, as each brings back the palette it found.
ScopedDarkMode::~ScopedDarkMode() {
    QApplication::setPalette(previous_);
}

std::vector<std::string> orvenTxt() {
    return {"vendor=Velmora Technologies", "product=Orven", "version=2.0.1"};
}

} // namespace fixtures
