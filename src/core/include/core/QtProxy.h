#pragma once

#include "core/Proxy.h"

#include <QSettings>
#include <QVariant>

#include <mutex>
#include <string>

namespace zr::portal {

// The platform proxy on Qt: settings from the machine-wide and the per-user INI file, programs
// and installers started by name from PATH with argument lists.
class QtProxy : public IProxy {
public:
    struct Options {
        // Where a mounted disk image's folder starts in the output of hdiutil.
        std::string volumesMarker;
        // Where an application from a disk image goes when no destination is given.
        std::string applicationsFolder;
    };
    // "/Volumes" and zr::paths::applicationsFolder().
    static Options defaultOptions();

    QtProxy();
    explicit QtProxy(Options options);
    ~QtProxy() override;
    QtProxy(const QtProxy&) = delete;
    QtProxy& operator=(const QtProxy&) = delete;

    int getInt(const char* key, int defaultValue) override;
    std::string getString(const char* key, const std::string& defaultValue) override;
    int run(const char* program, const char* workingFolder, int count, const char** arguments,
            bool wait) override;
    int install(const char* packagePath, const char* destination) override;

private:
    // The value from the first file that holds the key; false when neither does.
    bool lookup(const char* key, QVariant& value);
    int installDiskImage(const std::string& imagePath, const char* destination);

    QSettings systemSettings;
    QSettings userSettings;
    const Options options_;
    // QSettings is not made for concurrent use; every read takes this.
    std::mutex settingsMutex_;
};

} // namespace zr::portal
