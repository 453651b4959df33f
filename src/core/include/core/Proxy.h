#pragma once

#include <string>

namespace zr::portal {

// The engine's only way to the platform: settings, programs and package installation.
class IProxy {
public:
    virtual ~IProxy() = default;
    virtual int getInt(const char* key, int defaultValue) = 0;
    virtual std::string getString(const char* key, const std::string& defaultValue) = 0;
    // The exit code, or 0 when started without waiting; -1 when the program cannot be started.
    virtual int run(const char* program, const char* workingFolder, int count,
                    const char** arguments, bool wait) = 0;
    // The installer's exit code, 0 meaning success.
    virtual int install(const char* packagePath, const char* destination) = 0;
};

// Settings keys.
namespace setting {
inline constexpr const char* kDisableThis = "disable_this";
inline constexpr const char* kPublishFile = "publish_file";
inline constexpr const char* kPublishLevel = "publish_lvl";
inline constexpr const char* kZeroconfExt = "zeroconf_ext";
// HTTP basic credential (name:password) for the publish fetch, device queries and commands.
inline constexpr const char* kHttpCredential = "http_credential";
} // namespace setting

} // namespace zr::portal
