#pragma once

#include <string>

// What the desktop platform would offer for installed applications: lookup by bundle identifier
// and copying a bundle into place.
namespace native {

struct AppInfo {
    std::string path;
    // CFBundleShortVersionString "." ZRSVNRevision (or "0" when that key is missing or empty).
    std::string version;
};

// Looks through the application folders (zr::paths::applicationsFolder() and its subfolders,
// then $HOME/Applications) for a bundle whose Contents/Info.plist declares the identifier.
// out is filled only on success.
bool getApplicationInfo(const std::string& bundleIdentifier, AppInfo& out);

// Copies the file or tree at src (symbolic links and modes kept) to dst, replacing what is
// there. The copy is made beside dst and swapped in last, so whenever it fails the old dst is
// left as it was. Reports on standard output.
bool copyFile(const std::string& src, const std::string& dst);

namespace testing {
// Stands in for renameat2(2) in copyFile so tests can fail the final swap; nullptr restores it.
using RenameFunction = int (*)(const char* from, const char* to, unsigned int flags);
void setRenameFunction(RenameFunction function);
} // namespace testing

} // namespace native
