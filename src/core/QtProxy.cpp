/*
 * Reads settings from two INI files and runs external tools, among them those that install
 * packages on macOS. getInt and getString share lookup, which asks the system file before the
 * user's. run and install reach their tools through runTool, which blocks until the tool ends;
 * only a run without waiting and the final unmount are detached. A disk image is mounted, searched
 * for a package or else an application, installed from and unmounted, and a package found in it
 * goes back through install.
 */
#include "core/QtProxy.h"

#include "support/Log.h"
#include "support/Native.h"
#include "support/Paths.h"

#include <boost/algorithm/string/replace.hpp>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace zr::portal {
namespace {

// An override gives the whole path, file name included; nothing is appended to it.
QString userSettingsPath() {
    const std::string override = zr::paths::userSettingsFileOverride();
    if (!override.empty()) {
        return QString::fromStdString(override);
    }
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/REDazera/settings.ini";
}

QStringList toArguments(std::initializer_list<std::string> arguments) {
    QStringList list;
    for (const std::string& argument : arguments) {
        list << QString::fromStdString(argument);
    }
    return list;
}

struct ToolResult {
    int exitCode = -1;
    std::string output;
};

// Starts a tool by name from PATH and waits for it without a time limit. A tool that never
// started or did not exit on its own gives -1: Qt would report exit code 0 for it.
ToolResult runTool(const QString& program, const QStringList& arguments, bool captureOutput,
                   const char* workingFolder = nullptr) {
    QProcess process;
    // Captured text is standard output alone: the tool's errors still go to this process's error
    // stream, so they do not mix into text that is parsed for paths.
    process.setProcessChannelMode(captureOutput ? QProcess::ForwardedErrorChannel
                                                : QProcess::ForwardedChannels);
    // A tool that asks for input reads end of file at once instead of blocking a wait that has no
    // time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    if (workingFolder) {
        process.setWorkingDirectory(QString::fromUtf8(workingFolder));
    }
    process.start(program, arguments, QIODevice::ReadOnly);
    ToolResult result;
    if (!process.waitForStarted(-1)) {
        ZR_LOG(zr::log::Error, "%s could not be started: %s\n", program.toUtf8().constData(),
               process.errorString().toUtf8().constData());
        return result;
    }
    process.waitForFinished(-1);
    if (captureOutput) {
        result.output = process.readAllStandardOutput().toStdString();
    }
    // Output gathered before a crash stays in result while exitCode keeps its -1, so a caller that
    // takes only the output does not see the failure.
    if (process.exitStatus() != QProcess::NormalExit) {
        ZR_LOG(zr::log::Error, "%s did not finish: %s\n", program.toUtf8().constData(),
               process.errorString().toUtf8().constData());
        return result;
    }
    result.exitCode = process.exitCode();
    return result;
}

std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Compares the last four characters, lowering ASCII letters only, whatever the locale: "Setup.DMG"
// matches, "Setup.dmg.zip" does not. The size check comes first because the index subtraction
// would wrap for a shorter path.
bool isDiskImage(const std::string& path) {
    static const std::string suffix = ".dmg";
    if (path.size() < suffix.size()) {
        return false;
    }
    for (size_t i = 0; i < suffix.size(); ++i) {
        const char c = path[path.size() - suffix.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

QtProxy::Options QtProxy::defaultOptions() {
    return {"/Volumes", zr::paths::applicationsFolder()};
}

QtProxy::QtProxy() : QtProxy(defaultOptions()) {}

QtProxy::QtProxy(Options options)
    : systemSettings(QString::fromStdString(zr::paths::systemSettingsFile()), QSettings::IniFormat),
      userSettings(userSettingsPath(), QSettings::IniFormat), options_(std::move(options)) {}

QtProxy::~QtProxy() = default;

// Leaves value untouched when it returns false. The lock is needed because one QSettings object
// must not be used from several threads at once.
bool QtProxy::lookup(const char* key, QVariant& value) {
    if (!key) {
        return false;
    }
    const QString name = QString::fromUtf8(key);
    std::lock_guard<std::mutex> lock(settingsMutex_);
    for (QSettings* settings : {&systemSettings, &userSettings}) {
        // Presence decides, not content: a key stored with an empty value in the system file still
        // hides the user's.
        if (settings->contains(name)) {
            value = settings->value(name);
            return true;
        }
    }
    return false;
}

// The default stands for a missing key only. A stored text that is no number, such as "abc", gives
// 0.
int QtProxy::getInt(const char* key, int defaultValue) {
    QVariant value;
    return lookup(key, value) ? value.toInt() : defaultValue;
}

std::string QtProxy::getString(const char* key, const std::string& defaultValue) {
    QVariant value;
    return lookup(key, value) ? value.toString().toStdString() : defaultValue;
}

int QtProxy::run(const char* program, const char* workingFolder, int count, const char** arguments,
                 bool wait) {
    if (!program) {
        return -1;
    }
    QStringList list;
    // A null array means no arguments. A null entry becomes an empty argument, so those after it
    // keep their positions.
    for (int i = 0; arguments && i < count; ++i) {
        list << QString::fromUtf8(arguments[i] ? arguments[i] : "");
    }
    if (!wait) {
        QProcess::startDetached(QString::fromUtf8(program), list);
        return 0;
    }
    return runTool(QString::fromUtf8(program), list, false, workingFolder).exitCode;
}

int QtProxy::install(const char* packagePath, const char* destination) {
    if (!packagePath) {
        return -1;
    }
    const std::string package = packagePath;
    if (isDiskImage(package)) {
        return installDiskImage(package, destination);
    }
    ZR_LOG(zr::log::Info, "Install command: %s\n", ("open -W " + package).c_str());
    // With -W, open returns once the application it opened has quit. The exit code is that of
    // open, not the outcome of the installation.
    return runTool("open", toArguments({"-W", package}), false).exitCode;
}

// Steps are judged by what the tools print, not by their exit codes. result stays 0 until a step
// fails, and the later steps look at it before they run.
int QtProxy::installDiskImage(const std::string& imagePath, const char* destination) {
    int result = 0;
    std::string mountPoint;

    const std::string mounted = runTool("hdiutil", toArguments({"mount", imagePath}), true).output;
    ZR_LOG(zr::log::Info, "hdiutil:\n%s", mounted.c_str());
    const size_t volumes = mounted.find(options_.volumesMarker);
    // An empty marker would be found at position 0 and turn the whole output into a mount point,
    // so it counts as a failure.
    if (volumes == std::string::npos || options_.volumesMarker.empty()) {
        result = -1;
    } else {
        // The mount point is the text from the marker to the end, less one newline: "/dev/disk4s1
        // ... /Volumes/Kit\n" gives "/Volumes/Kit". Spaces in a volume's name survive, as nothing
        // is split at them.
        mountPoint = mounted.substr(volumes);
        if (!mountPoint.empty() && mountPoint.back() == '\n') {
            mountPoint.pop_back();
        }
        ZR_LOG(zr::log::Info, "mountedPath:\n%s\n", mountPoint.c_str());
    }

    std::string package;
    if (result == 0) {
        const std::string found =
            runTool("find", toArguments({mountPoint, "-type", "f", "-name", "*.pkg"}), true).output;
        ZR_LOG(zr::log::Info, "find:\n%s", found.c_str());
        package = firstLine(found);
    }
    if (!package.empty()) {
        // The path ends in ".pkg", so install takes its open branch and the recursion goes no
        // deeper.
        result = install(package.c_str(), destination);
    } else if (result == 0) {
        // Application bundles are folders, hence type d. The depth of 1 keeps out helper
        // applications nested inside a bundle.
        const std::string found =
            runTool("find",
                    toArguments({mountPoint, "-maxdepth", "1", "-type", "d", "-name", "*.app"}),
                    true)
                .output;
        ZR_LOG(zr::log::Info, "find:\n%s", found.c_str());
        if (found.empty()) {
            ZR_LOG(zr::log::Error, "output is empty\n");
            result = -1;
        } else {
            const std::string source = firstLine(found);
            // Swaps the mount point for the applications folder: "/Volumes/Kit/Kit.app" becomes
            // "/Applications/Kit.app" if that folder is "/Applications". A destination that is
            // given replaces the whole path, bundle name included.
            std::string target =
                boost::replace_all_copy(source, mountPoint, options_.applicationsFolder);
            if (destination && *destination) {
                target = destination;
            }
            ZR_LOG(zr::log::Info, "native::copyFile(%s, %s)...\n", source.c_str(), target.c_str());
            if (!native::copyFile(source, target)) {
                ZR_LOG(zr::log::Info, "native::copyFile failed:\n");
                result = -1;
            }
        }
    }

    ZR_LOG(zr::log::Info, "unmount command:\n%s", ("hdiutil unmount " + mountPoint).c_str());
    // Comes last because the package or application is read from the mounted volume. It is not
    // waited for, so it has no influence on result.
    QProcess::startDetached("hdiutil", toArguments({"unmount", mountPoint}));
    return result;
}

} // namespace zr::portal
