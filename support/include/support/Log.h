#pragma once

#include <cstring>

// The one place where diagnostics leave the process: the system log, or an installed callback.
// Each message is one line on every path: the control characters in its text are written as C
// escapes (\n, \r, \t, \xHH), except the message's own final newline.

using LogCallback = void (*)(int level, const char* file, int line, const char* message);

// Where finished lines go when no callback is installed; syslog(3) unless a test replaces it.
using SystemLogWriter = void (*)(int priority, const char* line);

void logMessage(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void logWithCategory(const char* category, int level, const char* file, int line,
                     const char* format, ...) __attribute__((format(printf, 5, 6)));
void setLogCallback(LogCallback callback);

// Tests capture what would reach the system log; nullptr restores syslog(3).
void setSystemLogWriter(SystemLogWriter writer);
// A writer for setSystemLogWriter: each line on standard output, after its priority in angle
// brackets as syslog(3) frames it ("<6>In main.cpp, line 9: ..."), flushed at once.
void writeStandardOutput(int priority, const char* line);
// One finished line straight to the system log (through the writer above), for the parts that
// format their own messages and bypass the sink; escaped as a message is.
void writeSystemLog(int priority, const char* line);

namespace zr {

// The sink's levels are the priorities of syslog(3).
namespace log {
constexpr int Error = 3;   // LOG_ERR
constexpr int Warning = 4; // LOG_WARNING
constexpr int Info = 6;    // LOG_INFO
constexpr int Debug = 7;   // LOG_DEBUG
// Above every syslog priority: the system log drops such a line, an installed callback sees it.
constexpr int CallbackOnly = 8;
} // namespace log

constexpr const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}
} // namespace zr

#define ZR_LOG(level, ...) ::logMessage((level), ::zr::baseName(__FILE__), __LINE__, __VA_ARGS__)
#define ZR_LOG_CATEGORY(category, level, ...)                                                      \
    ::logWithCategory((category), (level), ::zr::baseName(__FILE__), __LINE__, __VA_ARGS__)
