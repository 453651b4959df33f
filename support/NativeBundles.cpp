#include "support/Native.h"

#include "platform/PropertyList.h"
#include "support/Paths.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace fs = boost::filesystem;

namespace native {
namespace {

// Bundles sit at the top of an application folder or in a vendor folder or two below it.
constexpr int kScanDepth = 4;

// A bundle's folder name: something followed by ".app" (".app" alone is none).
bool isBundleName(const std::string& name) {
    const std::string suffix = ".app";
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string findBundle(const fs::path& folder, int depth, const std::string& identifier) {
    boost::system::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    // Directory order is arbitrary; sorting keeps the answer the same from run to run.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        // Hidden entries include the staging folders of a copy in progress.
        if (name.empty() || name[0] == '.' || !fs::is_directory(entry, ec)) {
            continue;
        }
        if (isBundleName(name)) {
            const auto values =
                platform::readPropertyListStrings((entry / "Contents" / "Info.plist").string());
            const auto found = values.find("CFBundleIdentifier");
            if (found != values.end() && found->second == identifier) {
                return entry.string();
            }
            continue; // nothing is installed inside a bundle
        }
        if (depth > 1 && !fs::is_symlink(fs::symlink_status(entry, ec))) {
            std::string bundle = findBundle(entry, depth - 1, identifier);
            if (!bundle.empty()) {
                return bundle;
            }
        }
    }
    return {};
}

} // namespace

bool getApplicationInfo(const std::string& bundleIdentifier, AppInfo& out) {
    if (bundleIdentifier.empty()) {
        return false;
    }
    std::vector<std::string> roots{zr::paths::applicationsFolder()};
    if (const char* home = getenv("HOME"); home && *home) {
        roots.push_back(std::string(home) + "/Applications");
    }
    for (const std::string& root : roots) {
        const std::string bundle = findBundle(root, kScanDepth, bundleIdentifier);
        if (bundle.empty()) {
            continue;
        }
        const auto values = platform::readPropertyListStrings(bundle + "/Contents/Info.plist");
        const auto shortVersion = values.find("CFBundleShortVersionString");
        if (shortVersion == values.end()) {
            return false;
        }
        const auto revision = values.find("ZRSVNRevision");
        out.path = bundle;
        out.version = shortVersion->second + "." +
                      (revision == values.end() || revision->second.empty() ? std::string("0")
                                                                            : revision->second);
        return true;
    }
    return false;
}

} // namespace native
