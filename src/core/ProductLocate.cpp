#include "core/Product.h"

#include "support/Native.h"
#include "support/Paths.h"

#include <vector>

namespace zr::portal {
namespace {

// Controller applications at fixed places below the applications folder (bundle paths
// without ".app").
constexpr const char kKestarMusicPath[] =
    "/Velmora Technologies/Kestar Remote Controllers/KestarMusic";
constexpr const char kZr26ToolkitPath[] = "/HollwegZR26";

constexpr const char kRedazeraBundle[] = "com.velmoratech.redazera";
constexpr const char kVazuzirovadBundle[] = "com.velmoratech.vazuzirovad";
constexpr const char kTravikAgentBundle[] = "com.velmoratech.travik.agent";
constexpr const char kTravikBundle[] = "com.velmoratech.travik";

std::vector<const char*> bundleIdentifiers(const char* type) {
    if (type == id::REDAZERA) {
        return {kRedazeraBundle};
    }
    if (type == id::VAZUZIROVAD) {
        return {kVazuzirovadBundle};
    }
    if (type == id::TRAVIK) {
        // The agent stands for the product when both are installed.
        return {kTravikAgentBundle, kTravikBundle};
    }
    return {};
}

} // namespace

bool Product::locateInstalled() {
    const char* fixedPath = type_ == id::KESTAR_REMOTE_CONTROLLER  ? kKestarMusicPath
                            : type_ == id::ZR26_TOOLKIT_CONTROLLER ? kZr26ToolkitPath
                                                                   : nullptr;
    // The bundle is read on a copy so the product's lock is not held while files are read.
    Version installed = version();
    if (fixedPath) {
        const std::string bundle = zr::paths::applicationsFolder() + fixedPath;
        setLocation(bundle);
        if (!installed.readFromBundle(bundle.c_str())) {
            return false;
        }
    } else {
        native::AppInfo info;
        bool found = false;
        for (const char* identifier : bundleIdentifiers(type_)) {
            if ((found = native::getApplicationInfo(identifier, info))) {
                break;
            }
        }
        if (!found) {
            return false;
        }
        installed.parse(info.version.c_str());
        setLocation(info.path);
    }
    installed.normalizeBuild();
    setVersion(installed);
    return true;
}

} // namespace zr::portal
