/*
 * Supplies file locations and process settings from environment variables with built-in fallbacks,
 * looking them up again on each call.
 */
#include "support/Paths.h"

#include <cstdlib>

namespace zr::paths {
namespace {
// A variable that is set but empty counts as unset.
std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}
} // namespace

std::string applicationsFolder() {
    return fromEnvironment("REDAZERA_APPLICATIONS_DIR", "/Applications");
}

std::string systemSettingsFile() {
    return fromEnvironment("REDAZERA_SYSTEM_SETTINGS",
                           "/Library/Application Support/REDazera/settings.ini");
}

std::string userSettingsFileOverride() {
    return fromEnvironment("REDAZERA_USER_SETTINGS", "");
}

std::string caBundleFile() {
    return fromEnvironment("REDAZERA_CA_BUNDLE", "");
}

std::string instanceKey() {
    return fromEnvironment("REDAZERA_INSTANCE_KEY", "SM_REDazera");
}

// Only the exact text "1" turns this on; "true" or "01" does not.
bool systemLogToStandardOutput() {
    return fromEnvironment("REDAZERA_LOG_STDOUT", "") == "1";
}

} // namespace zr::paths
