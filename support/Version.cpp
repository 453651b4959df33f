/*
 * Reads, compares and prints four-part version numbers. readRunningBundle derives the bundle path
 * from the running executable and passes it to readFromBundle, which reduces the printed property
 * list to dotted text through versionLines and collectValues and gives that to parse. The
 * ignoreBuild switch is shared by all instances and decides whether comparisons look at the build
 * number.
 */
#include "support/Version.h"

#include "platform/PropertyList.h"
#include "support/Numbers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

std::atomic<bool> Version::ignoreBuild{true};

namespace {

// Keeps only the lines `plutil -p | grep` would have passed on.
std::string versionLines(const std::string& printed) {
    std::istringstream in(printed);
    std::string line;
    std::string kept;
    while (std::getline(in, line)) {
        if (line.find("CFBundleShortVersionString") != std::string::npos ||
            line.find("ZRSVNRevision") != std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Collects the quoted values of `"key" => "value"` lines: the first line's value, ".", the rest.
std::string collectValues(const std::string& lines) {
    std::string collected;
    // State 1 follows an equals sign and 2 is inside a value. In `"K" => "1.2"` the key's quotes
    // leave it at 0, the sign makes it 1, the next quote 2, and the last one 0 again.
    int state = 0;
    int lineNumber = 1;
    for (char c : lines) {
        if (c == '=') {
            ++state;
        } else if (c == '"') {
            state = state == 1 ? 2 : 0;
        } else if (c == '\n') {
            if (++lineNumber == 2) {
                collected += '.';
            }
        } else if (state == 2) {
            collected += c;
        }
    }
    return collected;
}

} // namespace

Version::Version(int major_, int minor_, int patch_, int build_)
    : major(static_cast<uint32_t>(major_)), minor(static_cast<uint32_t>(minor_)),
      patch(static_cast<uint32_t>(patch_)), build(static_cast<uint32_t>(build_)) {}

bool Version::operator==(const Version& other) const {
    const bool withBuild = !ignoreBuild.load();
    return major == other.major && minor == other.minor && patch == other.patch &&
           (!withBuild || build == other.build);
}

// The first differing part decides, as a number: 1.2.9 comes before 1.10.0. It follows the same
// switch as ==, so versions that differ only in an ignored build are equal and neither is less.
bool Version::operator<(const Version& other) const {
    const int count = ignoreBuild.load() ? 3 : 4;
    const uint32_t mine[] = {major, minor, patch, build};
    const uint32_t theirs[] = {other.major, other.minor, other.patch, other.build};
    for (int i = 0; i < count; ++i) {
        if (mine[i] != theirs[i]) {
            return mine[i] < theirs[i];
        }
    }
    return false;
}

std::string Version::toString() const {
    if (!isValid()) {
        return "None";
    }
    char text[64];
    // The casts print a part constructed from -1 as -1 rather than 4294967295.
    snprintf(text, sizeof text, "%d.%d.%d b%d", static_cast<int32_t>(major),
             static_cast<int32_t>(minor), static_cast<int32_t>(patch), static_cast<int32_t>(build));
    return text;
}

void Version::normalizeBuild() {
    // 32690 becomes 2690, while 32689 stays as it is.
    if (build >= 32690u) {
        build %= 10000u;
    }
}

// Missing parts become 0 and parts after the fourth are dropped: "1.2" gives 1.2.0 build 0, and
// "1.2.3 b45" gives build 45. Only null fails, leaving the old numbers in place.
bool Version::parse(const char* text) {
    if (!text) {
        return false;
    }
    uint32_t* numbers[] = {&major, &minor, &patch, &build};
    for (uint32_t* n : numbers) {
        *n = 0;
    }
    size_t index = 0;
    const char* p = text;
    for (;;) {
        const char* end = p;
        while (*end && *end != '.' && *end != 'b') {
            ++end;
        }
        char piece[32];
        const size_t length = std::min<size_t>(static_cast<size_t>(end - p), sizeof piece - 1);
        memcpy(piece, p, length);
        piece[length] = '\0';
        const uint32_t value = static_cast<uint32_t>(zr::parseInt(piece));
        if (index < 4) {
            *numbers[index] = value;
        }
        ++index;
        if (!*end) {
            return true;
        }
        p = end + 1;
    }
}

bool Version::readFromBundle(const char* bundlePathWithoutExtension) {
    if (!bundlePathWithoutExtension) {
        return false;
    }
    const std::string plist = std::string(bundlePathWithoutExtension) + ".app/Contents/Info.plist";
    struct stat info {};
    const time_t t = stat(plist.c_str(), &info) == 0 ? info.st_mtime : 0;
    // False therefore also means that the file's time has not changed since the last successful
    // read, not just failure.
    if (t == bundleTime) {
        return false;
    }
    std::string collected = collectValues(versionLines(platform::printPropertyList(plist)));
    if (!collected.empty() && collected.back() == '.') {
        collected += '0';
    }
    if (!parse(collected.c_str())) {
        return false;
    }
    bundleTime = t;
    return true;
}

bool Version::readRunningBundle() {
    char path[1024];
    // readlink adds no terminator, so a length that fills the buffer is refused: it may be cut and
    // leaves no room for the zero.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        return false;
    }
    path[length] = '\0';
    // "/Applications/X.app/Contents/MacOS/X" is cut to "/Applications/X", since readFromBundle
    // appends ".app" itself.
    char* bundle = strstr(path, ".app/Contents");
    if (!bundle) {
        return false;
    }
    *bundle = '\0';
    return readFromBundle(path);
}
