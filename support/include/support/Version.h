#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

// A version number major.minor.patch.build with a firmware generation riding along.
class Version {
public:
    // While true, comparisons look at major.minor.patch only.
    static std::atomic<bool> ignoreBuild;

    Version() = default;
    Version(int major, int minor, int patch, int build);

    bool operator==(const Version& other) const;
    bool operator!=(const Version& other) const { return !(*this == other); }
    bool operator<(const Version& other) const;
    bool operator>(const Version& other) const { return !(*this < other) && *this != other; }
    bool operator>=(const Version& other) const { return *this > other || *this == other; }
    bool operator<=(const Version& other) const { return *this < other || *this == other; }

    bool isValid() const { return major || minor || patch || build; }
    std::string toString() const;
    void normalizeBuild();
    bool parse(const char* text);

    // Reads CFBundleShortVersionString and ZRSVNRevision of <path>.app; true when read anew.
    bool readFromBundle(const char* bundlePathWithoutExtension);
    bool readRunningBundle();

    int getGeneration() const { return generation; }
    void setGeneration(int value) { generation = value; }

    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    uint32_t build = 0;
    int32_t generation = 1;
    time_t bundleTime = 0;
};
