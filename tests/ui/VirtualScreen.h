#pragma once

// An X server of a test's own, and what a person or a window manager does to the windows on it.

#include "fixtures/ChildProcess.h"
#include "fixtures/TempHome.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fixtures {

// Xvfb on the first free display, 640x480, without a window manager: a window shows at its top
// left corner.
class VirtualScreen {
public:
    VirtualScreen();

    // What an application's environment needs to show on the screen: DISPLAY, the X11 platform
    // without GL, and a session bus nobody serves, since without one libdbus would try to start
    // one for the display.
    std::vector<std::string> clientEnvironment() const;
    // What the screen shows, as a file.
    bool grab(const std::string& file) const;
    // Asks the top-level window titled title to close, as a window manager's close button does;
    // false when no such window shows within limit.
    bool closeWindow(const std::string& title, std::chrono::milliseconds limit) const;
    // Chooses an item of the window's menu bar with the keyboard: the window gets the input
    // focus, Alt and menu (a lower-case mnemonic) open the menu, and once it shows, item chooses.
    bool chooseMenuItem(const std::string& title, char menu, char item,
                        std::chrono::milliseconds limit) const;

    // ":N"; empty when the server did not start.
    std::string display;

private:
    TempFolder folder_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace fixtures
