#pragma once

#include "fixtures/PublishServer.h"
#include "fixtures/TempHome.h"

#include <QPalette>

#include <memory>
#include <string>
#include <vector>

namespace fixtures {

// What a Manager needs around it in a test: a HOME of its own, settings files holding the given
// lines, the publish configuration from a local server, and a system bus address: the one given,
// or a socket nobody serves, so that no DNS-SD daemon is ever reached by accident.
class ManagerEnvironment {
public:
    explicit ManagerEnvironment(const std::vector<std::string>& settingLines = {},
                                const std::string& busAddress = {});

    PublishServer publish;

private:
    TempHome home_;
    TempFolder folder_;
    std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

// Light or dark window text for the GUI, as the desktop would set it; the palette it found comes
// back with the object.
class ScopedDarkMode {
public:
    explicit ScopedDarkMode(bool dark);
    ~ScopedDarkMode();
    ScopedDarkMode(const ScopedDarkMode&) = delete;
    ScopedDarkMode& operator=(const ScopedDarkMode&) = delete;

private:
    QPalette previous_;
};

// The TXT entries of a device the engine takes as an ORVEN.
std::vector<std::string> orvenTxt();

} // namespace fixtures
