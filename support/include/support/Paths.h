#pragma once

#include <string>

// Fixed locations of the system. Each may be redirected through one environment variable, read
// here only, so tests can point them at temporary folders.
namespace zr::paths {

// "/Applications" (REDAZERA_APPLICATIONS_DIR).
std::string applicationsFolder();
// "/Library/Application Support/REDazera/settings.ini" (REDAZERA_SYSTEM_SETTINGS).
std::string systemSettingsFile();
// The per-user settings file when redirected (REDAZERA_USER_SETTINGS), else empty: the default
// comes from the desktop's data location.
std::string userSettingsFileOverride();
// A certificate-authority file that HTTPS requests trust instead of the system's
// (REDAZERA_CA_BUNDLE), else empty.
std::string caBundleFile();
// The single-instance guard's key, "SM_REDazera" (REDAZERA_INSTANCE_KEY), so that tests and a
// second copy under test never meet the installed application.
std::string instanceKey();
// True when REDAZERA_LOG_STDOUT is 1: the application's system-log lines go to its standard
// output instead, so that a test running it reads them without the machine's log.
bool systemLogToStandardOutput();

} // namespace zr::paths
